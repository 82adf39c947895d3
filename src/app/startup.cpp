// Process start-up: program folder, library-location rule, exit status.
#include "app/startup.h"

#include "app/commands.h"
#include "app/progress.h"
#include "app/window.h"
#include "platform/lingering.h"
#include "platform/platform.h"
#include "platform/tcl_load.h"
#include "scan/scan.h"
#include "tk/tcl.h"

#include <tk.h>

namespace app {

std::string cut_at_last_separator(const std::string &path, char separator) {
  size_t cut = path.rfind(separator);
  return cut == std::string::npos ? path : path.substr(0, cut);
}

LibraryLocation library_location(const std::optional<std::string> &tcl_library,
                                 const std::string &program_folder,
                                 char separator) {
  if (tcl_library && !tcl_library->empty())
    return {};
  return {program_folder + separator + "tcl",
          program_folder + separator + "tk"};
}

static void apply_library_location(const std::string &program_folder) {
  try {
    LibraryLocation loc =
        library_location(platform::get_env("TCL_LIBRARY"), program_folder,
                         platform::kDirSeparator);
    if (loc.tcl_library)
      platform::set_env("TCL_LIBRARY", *loc.tcl_library);
    if (loc.tk_library)
      platform::set_env("TK_LIBRARY", *loc.tk_library);
  } catch (const std::exception &e) {
    report_error("dedupe: cannot set the Tcl/Tk library location:", e);
  }
}

void start(const char *argv0) {
  platform::return_big_blocks();
  const std::string executable = platform::executable_path();
  const std::string program_folder = platform::short_path(
      cut_at_last_separator(executable, platform::kDirSeparator));
  platform::add_library_search_path(program_folder);
  apply_library_location(program_folder);

  // Only now, with the search path set: a library that cannot be loaded is
  // then a start-up failure like any other.
  interp = platform::create_tcl_interp(program_folder, argv0);
  // File names on this system are UTF-8 bytes, whatever the locale says.
  Tcl_SetSystemEncoding(nullptr, "utf-8");
  // Tk names the application, and its window class, after argv0.
  tk::set_var(interp, "argv0",
              tk::text(executable.substr(
                  executable.rfind(platform::kDirSeparator) + 1)));
  if (Tcl_Init(interp) != TCL_OK || platform::init_tk(interp) != TCL_OK)
    tk::throw_error(interp);
  build_main_window();
  // Drawn first, so that readying the box does not hold back the window's
  // first appearance; readied before the event loop, so that the first press
  // finds it done. A box that could not be readied is left to show, or fail,
  // when it is due.
  tk::call(interp, {tk::str("update")});
  try {
    prepare_completion_box();
  } catch (const std::exception &) {
  }
  try {
    prepare_progress();
  } catch (const std::exception &) {
  }
  // Without SHA-224 the first press fails and says so.
  try {
    scan::prepare();
  } catch (const std::exception &) {
  }
  // The scan's threads, started now and kept waiting between presses: a
  // first press started some ten of them, about 60 us each on two cores.
  // The scan's readers and the thread that works while this one services
  // the window; a press that finds none kept starts its own.
  try {
    platform::keep_lingering_threads(platform::reader_threads() + 1);
  } catch (const std::exception &) {
  }
}

int run(const char *argv0) {
  // Streams first, so that a start-up error can be reported (or dropped).
  platform::ensure_standard_streams();
  platform::limit_thread_memory();
  try {
    start(argv0);
  } catch (const std::exception &e) {
    report_error("dedupe: start-up failed:", e);
    return 1;
  }
  Tk_MainLoop();
  return 0;
}

} // namespace app
