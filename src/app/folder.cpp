// Folder choice: Tk's directory chooser writes the path entry.
#include "app/folder.h"

#include "app/window.h"

#include "tk/tcl.h"

namespace app {

// The chooser gets no options: where it opens is the platform's decision, and
// a cancel (the empty text) empties the entry like any other answer.
void select_folder1() {
  tk::Obj selected_folder1 = tk::call(interp, {tk::str("tk_chooseDirectory")});
  tk::set_var(interp, varF_1, selected_folder1);
}

} // namespace app
