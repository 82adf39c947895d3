// The scan shared by both commands: listing, file test, fingerprints,
// duplicate search; and the deletion pass of the removal.
#pragma once

#include "platform/platform.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace scan {

using platform::FileId;

// A regular file of the folder: the folder text, shared by all its files,
// the entry's name (bytes), and what the file test saw. Its path as the user
// sees it is the folder text, "/", the name, on every system: the folder
// chooser gives "/" between names on Windows too, and Windows takes it.
struct File {
  std::shared_ptr<const std::string> folder; // none: the name is a whole path
  std::string name;
  FileId id;
  bool link = false;    // the entry is a symbolic link to the file
  bool several = false; // the file has other names (hard links)

  std::string path() const { return folder ? *folder + "/" + name : name; }
};

// An entry of listB: a SHA-224 digest kept as its 28 bytes, the placeholder
// of a file whose fingerprint failed, or nothing for a file that cannot be a
// copy and so was never read. It becomes text only where it is shown.
class Fingerprint {
public:
  static constexpr size_t kBytes = 28;

  Fingerprint() = default;
  // From its text: 56 hex digits, "<position>x", or "" for nothing.
  Fingerprint(const std::string &text); // NOLINT: the text is its value
  static Fingerprint of_digest(const unsigned char *bytes);
  static Fingerprint failed(size_t position);

  bool empty() const { return kind_ == Kind::none; }
  bool is_digest() const { return kind_ == Kind::digest; }
  const unsigned char *bytes() const { return bytes_.data(); }
  // 56 lower-case hex digits, the placeholder "<position>x", or "".
  std::string text() const;

  friend bool operator==(const Fingerprint &a, const Fingerprint &b) {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_;
  }
  friend bool operator==(const Fingerprint &a, const std::string &b) {
    return a.text() == b;
  }
  friend bool operator==(const Fingerprint &a, const char *b) {
    return a.text() == b;
  }

private:
  enum class Kind : std::uint8_t { none, digest, failed };
  std::array<unsigned char, kBytes> bytes_{}; // the digest, or the position
  Kind kind_ = Kind::none;
};

std::ostream &operator<<(std::ostream &out, const Fingerprint &fp);

// Names of the folder's entries in the order the system lists them, without
// "." and "..". Throws std::system_error naming the folder.
std::vector<std::string> list_names(const std::string &folder);

// The regular-file test of a path: follows links; any failure means "not
// regular".
bool regular_file(const std::string &path, FileId *id = nullptr);

// Listing and file test of the folder open as `folder`, whose text is
// `text`: its regular files in listing order.
std::vector<File> list_regular_files(const platform::Folder &folder,
                                     const std::string &text);
std::vector<File> list_regular_files(const std::string &folder);

// The size of the first and last blocks that tell files of one size apart.
inline constexpr size_t kBlockSize = 8192;
// The size of each read request for a fingerprint: large enough that the
// system calls cost little beside the digest. Fingerprints do not depend on
// it.
inline constexpr size_t kReadSize = 64 * 1024;
// Files of one size, first and last block longer than this are read side by
// side and digested once per distinct content.
inline constexpr size_t kTogetherAbove = kReadSize;
// At most this many files of a group are read side by side.
inline constexpr size_t kTogetherAtMost = 8;

// SHA-224 of the empty message, the fingerprint of every empty file.
extern const char *const kEmptyFingerprint;

// Taken by whoever must read what the page cache does not hold from a disk
// that may seek. It lets as many such reads wait at once as the disk serves
// without each one taking longer: one on a disk whose head seeks, more on
// one that only says it is rotational (a virtual or networked disk). It
// starts with one, tries two now and then, and keeps doubling while the
// reads keep their latency.
class DiskTurn {
public:
  explicit DiskTurn(unsigned most = 8) : most_(most < 1 ? 1 : most) {}
  DiskTurn(const DiskTurn &) = delete;
  DiskTurn &operator=(const DiskTurn &) = delete;
  void lock();
  void unlock();

  // How many reads may wait on the disk at once now.
  unsigned allowed() const;
  // Counts one read that held the turn for `took`; lock() and unlock() do
  // it themselves.
  void record(std::chrono::nanoseconds took);

  // Reads measured at one level before it is judged.
  static constexpr unsigned kWindow = 16;
  // Reads at one reader before it tries two again after a failed try.
  static constexpr unsigned kRetryAfter = 256;

private:
  void record_locked(std::chrono::nanoseconds took);

  mutable std::mutex m_;
  std::condition_variable free_;
  const unsigned most_;
  unsigned allowed_ = 1, busy_ = 0;
  double base_ns_ = 0; // mean time of a read alone
  double sum_ns_ = 0;
  unsigned reads_ = 0, wait_ = 0;
};

// One read request of up to `size` bytes; with a `turn`, data that the page
// cache cannot give at once is read only while holding it. Returns the bytes
// read, 0 at the end; throws on a failed read.
size_t read_block(platform::ReadFile &file, void *buf, size_t size,
                  DiskTurn *turn);

// Reads until `size` bytes are in or the end is reached, however short each
// read comes back (a partly cached block does).
size_t read_full(platform::ReadFile &file, void *buf, size_t size,
                 DiskTurn *turn);

// The disk turn for reading `files`: `disk` when they lie on a rotational
// disk, none otherwise.
DiskTurn *disk_turn_for(const std::vector<File> &files, DiskTurn &disk);

// The name by which `file` is reached in `folder`: in the working directory
// (a folder without a path) the whole path is the name.
std::string entry_name(const platform::Folder &folder, const File &file);

// Opens `file` of `folder` for reading, if it is still the file the listing
// saw, in the state it saw (or in `state`, where the caller knows it moved);
// throws std::runtime_error naming it otherwise.
platform::ReadFile open_listed(const platform::Folder &folder,
                               const File &file);
platform::ReadFile open_listed(const platform::Folder &folder, const File &file,
                               const FileId &state);

// Whether `e` says the system lacked descriptors or memory: a failure that
// tells nothing about the file at hand, so it must never make one count as
// unreadable or changed.
bool out_of_resources(const std::exception &e);

// A cheap key for a file's first block, equal for files whose first blocks
// are equal; none when the file cannot be read or has changed.
std::optional<size_t> first_block_key(const platform::Folder &folder,
                                      const File &file, DiskTurn *turn);
// The same for its last block.
std::optional<size_t> last_block_key(const platform::Folder &folder,
                                     const File &file, DiskTurn *turn);

// A fast hash of a listed file's whole content, equal for files of equal
// content, read as listed and never past the listed size; none when it cannot
// be read or has changed. It only sorts files into those that may be equal:
// sameness is still decided by their bytes and SHA-224.
std::optional<size_t> content_key(const platform::Folder &folder,
                                  const File &file, DiskTurn *turn);

// SHA-224 of the whole content of a listed file as 56 lower-case hex digits,
// read from a handle that is the listed file in its listed state, up to its
// listed size: a file that turns out shorter or longer has changed. Throws on
// any failure, and as soon as `cancel` is set.
Fingerprint fingerprint(const platform::Folder &folder, const File &file,
                        DiskTurn *turn = nullptr,
                        const std::atomic<bool> *cancel = nullptr);
// The same for the regular file at `path`, as the file test sees it now.
std::string fingerprint(const std::string &path, DiskTurn *turn = nullptr,
                        const std::atomic<bool> *cancel = nullptr);

// Fingerprints of `members`, listed files of one size, read side by side:
// each distinct content is digested once and every file whose bytes equal it
// shares its digest, which is by definition the SHA-224 of its own content.
// Nothing stands for a file that failed or changed. Throws as soon as
// `cancel` is set.
std::vector<Fingerprint> fingerprints_together(
    const platform::Folder &folder, const std::vector<File> &files,
    const std::vector<size_t> &members, DiskTurn *turn = nullptr,
    const std::atomic<bool> *cancel = nullptr);

// What stands in listB for the file at `position` whose fingerprint failed.
std::string placeholder(size_t position);

// A redundant copy: position in the file list, and the earlier file it copies.
struct Copy {
  size_t index;
  size_t kept;
};

// Which files can have a copy at all: those whose size another file shares
// and, past one block, whose first block another file of that size shares,
// and past two blocks whose last block too. Only they are worth a full
// fingerprint; the others cannot be copies. Names of one file (hard links, a
// symbolic link to a file of the folder) count once: the file is read under
// its first name, and `first` gives each name the position of that one
// (empty where every name is a file of its own). `key` is equal for files of
// one size, first and last block.
struct Candidates {
  std::vector<char> wanted;
  std::vector<std::uint64_t> key;
  std::vector<std::uint32_t> first;
  size_t first_of(size_t k) const { return first.empty() ? k : first[k]; }
};
Candidates choose_candidates(const platform::Folder &folder,
                             const std::vector<File> &files, unsigned threads,
                             DiskTurn *turn = nullptr);
std::vector<char> worth_fingerprinting(const platform::Folder &folder,
                                       const std::vector<File> &files,
                                       unsigned threads,
                                       DiskTurn *turn = nullptr);
std::vector<char> worth_fingerprinting(const std::vector<File> &files,
                                       unsigned threads,
                                       DiskTurn *turn = nullptr);

// Every file with an earlier file of equal fingerprint, once, in listing order.
// A file that is the same file as the one kept (a link to it, a second hard
// link) is no copy: deleting it would free nothing, or orphan a link. Of a
// group the first name that is no link is kept, so that the content stays in
// the folder and not only behind a link to somewhere else.
std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<Fingerprint> &fingerprints);

// Hooks through which the scan drives the progress display.
class Observer {
public:
  virtual ~Observer() = default;
  virtual void files_listed(size_t /*count*/) {}
  virtual void file_started(const File & /*file*/) {}
  virtual void file_finished(size_t /*position*/, size_t /*count*/) {}
  virtual void list_written() {}
  // Called every 15 ms or so while the scan waits for work of its own
  // threads; false ends the scan as soon as it can stop.
  virtual bool waiting() { return true; }
};

// How often a waiting scan asks its observer to service the window.
inline constexpr std::chrono::milliseconds kServiceEvery{15};

struct Result {
  // The folder the files were listed in; none means the working directory,
  // where each file's path is its name.
  std::shared_ptr<const platform::Folder> folder;
  std::vector<File> files; // listA
  // listB: a fingerprint, a placeholder, or empty for a file that cannot be
  // a copy and so was not fingerprinted at all.
  std::vector<Fingerprint> fingerprints;
  std::vector<Copy> copies; // listD
};

// Writes the paths of `files`, each followed by a line feed (a lone line feed
// when there are none), to file descriptor `fd`. Throws on a failed write.
void write_file_list(const std::vector<File> &files, int fd);

// Opens the folder that a scan lists and that its removal deletes in: a
// platform::Folder, or in a test one that acts between the calls.
using FolderOpener =
    std::function<std::shared_ptr<const platform::Folder>(const std::string &)>;

// The whole scan of `folder`; the file list goes to descriptor `out_fd`.
Result run(const std::string &folder, Observer &observer, int out_fd = 1,
           const FolderOpener &open = {});

// The block size of the removal's byte comparison; larger than a
// fingerprint's reads, since it runs on the window's thread and a few big
// reads beat many small ones.
inline constexpr size_t kCompareBlock = 1 << 20;

// Whether `a` and `b`, opened as listed, hold the same `size` bytes now, and
// neither holds more.
bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size);

// Deletes every copy whose content is, at that moment, byte for byte that of
// the file kept for it, both read through handles that are the files the
// listing saw in the state it saw, and the entry deleted the very file
// compared; what fails that test is kept with a line on standard error, as
// is a copy already gone. The positions in `result.copies` of the copies
// deleted go to `deleted` as they go, so that a caller knows them also when
// this throws: at the first copy that cannot be deleted, a read-only one
// included, and when the system runs out of descriptors or memory.
void delete_copies(const Result &result,
                   std::vector<size_t> *deleted = nullptr);

} // namespace scan
