// The few operating-system services the program needs, one implementation per
// OS.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Separator between folder names in this system's native paths.
extern const char kDirSeparator;

// Full path of the running executable, as the system reports it.
std::string executable_path();

// Short (8.3) form of a path where the file system has one; otherwise the path.
std::string short_path(const std::string &path);

// Makes libraries loaded on demand be searched for in `folder` first.
void add_library_search_path(const std::string &folder);

// Gives the process usable standard streams: a missing one is replaced by the
// null device, and a closed pipe makes a write fail instead of killing us.
void ensure_standard_streams();

std::optional<std::string> get_env(const std::string &name);
void set_env(const std::string &name, const std::string &value);

// Opens `path` with the default action for its type, as a double click in the
// file manager would; returns once the opener is started, without waiting.
// Throws std::system_error when the opener cannot be started.
void open_with_default_app(const std::string &path);

// Number of fingerprint readers worth running for files on device `dev`: one on
// a rotational disk, where parallel reads only make the head seek.
unsigned reader_count(unsigned long long dev);

} // namespace platform
