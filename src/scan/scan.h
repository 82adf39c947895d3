// The scan shared by both commands: listing, file test, fingerprints, duplicate
// search.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace scan {

// What identifies a file's state: which file it is, and whether it changed.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool same_file(const FileId &o) const { return dev == o.dev && ino == o.ino; }
  bool unchanged(const FileId &o) const {
    return same_file(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A regular file of the folder: its path as the user sees it (folder text,
// "/", entry name, as bytes) and its state when the file test saw it.
struct File {
  std::string path;
  FileId id;
};

// Names of the folder's entries in the order the system lists them, without
// "." and "..". Throws std::system_error naming the folder.
std::vector<std::string> list_names(const std::string &folder);

// The regular-file test: follows links; any failure means "not regular".
bool regular_file(const std::string &path, FileId *id = nullptr);

// Listing and file test: the folder's regular files in listing order.
std::vector<File> list_regular_files(const std::string &folder);

// Current state of `path`, following links; false if it cannot be examined.
bool file_state(const std::string &path, FileId &id);

// The size of each read request, and of the first block that tells files of
// one size apart.
inline constexpr size_t kBlockSize = 8192;

// Taken by whoever must read from a rotational disk, so that one thread at a
// time moves the head; reads that the page cache answers need no turn.
using DiskTurn = std::mutex;

// One read request of up to `size` bytes from where `fd` stands; with a
// `turn`, data that is not cached is read only while holding it. Returns what
// read(2) does.
ssize_t read_block(int fd, void *buf, size_t size, DiskTurn *turn);

// Reads until `size` bytes are in or the end is reached, however short each
// read comes back (a partly cached block does); -1 on a failed read.
ssize_t read_full(int fd, void *buf, size_t size, DiskTurn *turn);

// The disk turn for reading `files`: `disk` when they lie on a rotational
// disk, none otherwise.
DiskTurn *disk_turn_for(const std::vector<File> &files, DiskTurn &disk);

// A cheap key for a file's first block, equal for files whose first blocks
// are equal; none when the file cannot be read.
std::optional<size_t> first_block_key(const std::string &path, DiskTurn *turn);

// SHA-224 of the whole content as 56 lower-case hex digits, read with
// unbuffered 8192-byte requests. Throws std::system_error on any failure,
// and std::runtime_error as soon as `cancel` is set.
std::string fingerprint(const std::string &path, DiskTurn *turn = nullptr,
                        const std::atomic<bool> *cancel = nullptr);

// What stands in listB for the file at `position` whose fingerprint failed.
std::string placeholder(size_t position);

// A redundant copy: position in the file list, and the earlier file it copies.
struct Copy {
  size_t index;
  size_t kept;
};

// Which files can have a copy at all: those whose size another file shares
// and, past one block, whose first block another file of that size shares.
// Only they are worth a full fingerprint; the others cannot be copies.
std::vector<char> worth_fingerprinting(const std::vector<File> &files,
                                       unsigned threads,
                                       DiskTurn *turn = nullptr);

// Every file with an earlier file of equal fingerprint, once, in listing order.
// A file that is the same file as the one kept (a link to it, a second hard
// link) is no copy: deleting it would free nothing, or orphan a link.
std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<std::string> &fingerprints);

// Hooks through which the scan drives the progress display.
class Observer {
public:
  virtual ~Observer() = default;
  virtual void files_listed(size_t count) = 0;
  virtual void file_started(const File &file) = 0;
  virtual void file_finished(size_t position, size_t count) = 0;
  virtual void list_written() = 0;
};

struct Result {
  std::vector<File> files; // listA
  // listB: a fingerprint, a placeholder, or empty for a file that cannot be
  // a copy and so was not fingerprinted at all.
  std::vector<std::string> fingerprints;
  std::vector<Copy> copies; // listD
};

// Writes the paths of `files`, each followed by a line feed (a lone line feed
// when there are none), to file descriptor `fd`. Throws on a failed write.
void write_file_list(const std::vector<File> &files, int fd);

// The whole scan of `folder`; the file list goes to descriptor `out_fd`.
Result run(const std::string &folder, Observer &observer, int out_fd = 1);

// Deletes every copy that is still the file that was fingerprinted, while the
// copy kept for it is unchanged too; what fails that test is skipped with a
// line on standard error. Throws at the first copy that cannot be deleted,
// a read-only one included.
void delete_copies(const Result &result);

} // namespace scan
