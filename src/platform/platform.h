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

// Number of threads worth running to read and digest files.
unsigned reader_threads();

// Whether device `dev` is a rotational disk, where reads in parallel only
// make the head seek.
bool rotational_disk(unsigned long long dev);

// Reads from where `fd` stands what the page cache already holds: the bytes
// read, 0 at the end, or -1 with errno EAGAIN when they must come from disk.
long read_if_cached(int fd, void *buf, unsigned long size);

} // namespace platform
