// The folder button: Tk's directory chooser writes the path entry.
#pragma once

namespace app {

// The folder button's command.
void select_folder1();

} // namespace app
