// Tcl and Tk linked in: an rpath of $ORIGIN finds them beside the program
// first, and a missing one is reported by the loader on standard error.
#include "platform/tcl_load.h"

#include <tk.h>

namespace platform {

Tcl_Interp *create_tcl_interp(const std::string &, const char *argv0) {
  Tcl_FindExecutable(argv0);
  return Tcl_CreateInterp();
}

int init_tk(Tcl_Interp *interp) { return Tk_Init(interp); }

} // namespace platform
