// Temporary folders and whole files for tests, on Linux and on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder, removed with everything in it at the end. It is open to
// every user so that an unprivileged child can work in it.
class TempDir {
public:
  enum class In {
    // The temporary folder (TMPDIR), resolved: the program reports paths as
    // the system resolves them.
    temporary_folder,
    // The working directory, named by its name alone: for the tests of
    // relative and drive-relative paths.
    working_directory,
  };
  explicit TempDir(const std::string &prefix = "dedupe-test",
                   In in = In::temporary_folder);
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();

  // The folder as the program names it (UTF-8), and an entry of it.
  const std::string &path() const { return path_; }
  std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

private:
  std::filesystem::path native_; // where it is, for its removal
  std::string path_;
};

// The whole content of the file; throws when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// Creates or truncates the file with exactly `content` and permission bits
// `mode` (on Windows, read-only unless the owner may write).
void write_file(const std::filesystem::path &path, std::string_view content,
                unsigned mode = 0644);

#ifdef _WIN32
// A path in the form that no call limits to 260 characters.
std::wstring unlimited(const std::wstring &path);
#else
// All of `fd`'s content to its end, and all of `text` to `fd`, through
// interrupted calls; they throw std::system_error naming `what`.
std::string read_all(int fd, const std::string &what = "read");
void write_all(int fd, std::string_view text,
               const std::string &what = "write");
#endif

} // namespace testsupport
