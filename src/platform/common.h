// What the two implementations of platform.h share, for them alone: the texts
// of their messages, and the steps around the calls that differ per system.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace platform {

class ReadFile;

// ---- Messages -------------------------------------------------------------

// The path of entry `name` of the folder given as `folder`, as the program
// writes it: the folder text, "/", the name; the name alone in the working
// directory (an empty folder text).
std::string joined(const std::string &folder, const std::string &name);

std::string cannot_list(const std::string &folder);
std::string cannot_open(const std::string &path);
std::string cannot_examine(const std::string &path);
std::string cannot_read(const std::string &path);
std::string not_regular(const std::string &path);
std::string cannot_delete(const std::string &path);
std::string cannot_create(const std::string &path);
std::string cannot_write(const std::string &path);
std::string cannot_close(const std::string &path);
std::string cannot_move(const std::string &from, const std::string &to);
std::string cannot_create_folder(const std::string &path);
std::string cannot_write_to(int fd);
std::string cannot_set_env(const std::string &name);
std::string cannot_put_back(const std::string &path);

// Reads `from` from its first byte to its end, handing `write` each piece.
// Throws what either throws.
void copy_from_start(ReadFile &from,
                     const std::function<void(const std::string &)> &write);

// ---- Names ----------------------------------------------------------------

// The `attempt`th name under which a file deleted at `name` may come back:
// the name itself, then "<name>.restored", "<name>.restored-2", ...
std::string restored_name(const std::string &name, unsigned attempt);
// What comes before the last name of a path that may be a whole one (in the
// working directory), "" for a bare name: where a private name must lie for
// a rename to stay within the folder.
std::string folder_part(const std::string &name);
// The visible name under which a file that an earlier version left under the
// private name `name` comes back: the name without its dot, ".recovered".
std::string recovered_name(const std::string &name);
// The entries a removal's private sub-folder is probed with, to learn
// whether a rename there can refuse to replace.
extern const char *const kProbeName;
extern const char *const kProbeMovedName;

// ---- Written per system ---------------------------------------------------

// How in_quotes shows a NUL.
extern const char *const kNulShown;
// The local calendar time of `t`; false when the system cannot tell it.
bool local_time(std::time_t t, std::tm &out);

} // namespace platform
