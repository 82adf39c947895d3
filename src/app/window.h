// The process-wide window objects and the start-up sequence that makes them.
#pragma once

#include <exception>
#include <string>
#include <tcl.h>

namespace app {

// The one interpreter; it owns the main window and lives as long as the
// process.
extern Tcl_Interp *interp;

// Tk names of the objects that the commands reach directly.
inline constexpr const char *window = ".";
inline constexpr const char *ft = "ft";
inline constexpr const char *varF_1 = "varF_1";
inline constexpr const char *progressbarOne = ".progressbarOne";
inline constexpr const char *progressbarTwo = ".progressbarTwo";

// "WxH+L+T" for a window of width x height centred on the screen, each offset
// cut toward zero, never rounded.
std::string geometry_text(int screenWidth, int screenHeight, int width,
                          int height);

// Builds the main window and every widget in it, in their stacking order.
void build_main_window();

// Registers `fn` as a Tcl command that never fails: whatever escapes it is
// reported on standard error, so Tk never shows its error dialog.
void define_command(const char *name, void (*fn)());

// Writes a heading line and the error with its trace to standard error.
void report_error(const std::string &heading, const std::exception &error);

} // namespace app
