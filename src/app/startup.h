// Process start-up: program folder, library-location rule, exit status.
#pragma once

#include <optional>
#include <string>

namespace app {

// The folder part of an executable path: everything before the last
// separator; a path without one is used whole.
std::string cut_at_last_separator(const std::string &path, char separator);

// Values that the library-location rule gives TCL_LIBRARY and TK_LIBRARY;
// an empty optional leaves that variable as it is.
struct LibraryLocation {
  std::optional<std::string> tcl_library;
  std::optional<std::string> tk_library;
};

LibraryLocation library_location(const std::optional<std::string> &tcl_library,
                                 const std::string &program_folder,
                                 char separator);

// Everything before the event loop: program folder, library location, the
// interpreter and the main window. Throws on failure.
void start(const char *argv0);

// The whole life of the process; returns its exit status.
int run(const char *argv0);

} // namespace app
