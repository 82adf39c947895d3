// Tcl and Tk for the start-up: linked in where the system's loader finds
// them beside the program, loaded on demand where a library that is missing
// would stop the program in the loader before it could say so (Windows).
#pragma once

#include <string>
#include <tcl.h>

namespace platform {

// Starts Tcl (Tcl_FindExecutable) and creates the interpreter, with every
// Tcl call ready for use. On Windows this is where tcl86.dll and tk86.dll are
// loaded, from `program_folder` and from nowhere else. Throws
// std::runtime_error naming a library that is missing, is no library or
// lacks an entry point.
Tcl_Interp *create_tcl_interp(const std::string &program_folder,
                              const char *argv0);

// Tk_Init in `interp`, with every Tk call ready for use afterwards: TCL_OK,
// or TCL_ERROR with the reason in the interpreter's result.
int init_tk(Tcl_Interp *interp);

} // namespace platform
