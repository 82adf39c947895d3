// Every operating-system service the program uses, one implementation per OS.
// Paths and names are UTF-8 bytes here; each implementation converts them to
// what its system wants.
#pragma once

#ifdef _WIN32
#include "platform/handle_win.h"
#else
#include "platform/fd_posix.h"
#endif

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// What owns an open file: a descriptor, or a Windows handle.
#ifdef _WIN32
using NativeFile = Handle;
#else
using NativeFile = Fd;
#endif

// Separator between folder names in this system's native paths.
extern const char kDirSeparator;

// ---- Start-up -------------------------------------------------------------

// Full path of the running executable, as the system reports it.
std::string executable_path();

// Short (8.3) form of a path where the file system has one; otherwise the path.
std::string short_path(const std::string &path);

// Makes libraries loaded on demand be searched for in `folder` first.
void add_library_search_path(const std::string &folder);

// Gives the process usable standard streams: a missing one is replaced by the
// null device, and a closed pipe makes a write fail instead of killing us.
void ensure_standard_streams();

// Keeps the memory that threads reserve small: a stack of a few hundred KiB
// each, and few malloc arenas, so that under an address-space limit the
// window's own libraries still get what they ask for.
void limit_thread_memory();

// Gives a freed big block, such as a table of one entry per file of a big
// folder, back to the system at once, so that the scan's peak is what it
// holds and not what it held before.
void return_big_blocks();

// Ends the process at once with `status`, standard output flushed, without
// waiting for any thread: one may be stuck in a read that never returns.
[[noreturn]] void exit_now(int status);

std::optional<std::string> get_env(const std::string &name);
void set_env(const std::string &name, const std::string &value);

// ---- Messages -------------------------------------------------------------

// A path as a message quotes it. A NUL, which would end the text wherever it
// is printed, is shown as each system's messages have always shown it.
std::string in_quotes(const std::string &path);
// The same, unquoted.
std::string shown(const std::string &text);

// ---- Files ----------------------------------------------------------------

// Which file an entry is, and the state it was in: two names of one file
// share `device` and `file`; a file whose content may have changed differs in
// size, modification or status-change time.
struct FileId {
  std::uint64_t device = 0; // device, or volume serial number
  std::uint64_t file = 0;   // inode, or file index within the volume
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0; // last write
  std::int64_t ctime_ns = 0; // last status change (or attribute change)

  bool same_file(const FileId &o) const {
    return device == o.device && file == o.file;
  }
  bool unchanged(const FileId &o) const {
    return unchanged_but_status(o) && ctime_ns == o.ctime_ns;
  }
  // The same, but for the status-change time, which deleting another name
  // of the file moves too.
  bool unchanged_but_status(const FileId &o) const {
    return same_file(o) && size == o.size && mtime_ns == o.mtime_ns;
  }
};

// Thrown where the system lacks descriptors or memory for a call: no fact
// about the file concerned, so never a reason to count it unreadable.
class OutOfResources : public std::system_error {
public:
  using std::system_error::system_error;
};

// What the regular-file test saw of a folder entry.
struct Entry {
  bool regular = false; // a regular file, after following links
  bool link = false; // the entry itself is a symbolic link (or reparse point)
  FileId id;         // of the file the entry leads to; set when `regular`
  std::uint32_t link_count = 1; // its names on its file system (hard links)
};

// What a folder's listing says an entry is, where the system tells it with
// the name at no cost (Linux's directory entries mostly do): enough to spare
// the file test a call, never its verdict. `unknown` where it says nothing.
enum class Listed : std::uint8_t { unknown, regular, link, other };

class ReadFile;

// What became of a checked removal.
enum class Removal {
  removed, // the entry was what the check wanted, and is gone
  kept,    // it was not, and is back under its name (or a ".restored" one)
  gone,    // nothing was at the name
  unsafe,  // not touched: this file system could not put it back without
           // risking to replace a file that took its name meanwhile
};

// How fresh a file's state must be. On FUSE and network file systems the
// kernel answers from attributes it cached up to a second ago; a look that
// decides a deletion asks the file system itself.
enum class Freshness { cached, from_file_system };

// The private names a removal gives what it holds for a moment:
// ".dedupe-<process>-<n>" and what it is. Every such name is made and told
// by the two calls below, so that the scan knows them as the removal does.
enum class Private : std::uint8_t {
  removing,  // a sub-folder copies wait in (earlier versions: a copy itself)
  restoring, // a file being written back
};
std::string private_name(std::uint64_t process, std::uint64_t n, Private what);
// What `name` is if it has that form, from any process; none otherwise.
std::optional<Private> private_kind(std::string_view name);
// The process number a private name carries; 0 when it carries none.
long private_process(std::string_view name);

// One folder, whose entries the calls below reach by name. The default one is
// the working directory, where a name may be a whole relative or absolute
// path. A path holding a NUL names nothing: no call lets one cut it short.
//
// Every call the scan and the removal make on the folder's entries goes
// through the virtual members, so that a test can derive from it and act
// between them (change a file, rename one over another, refuse a call), the
// way the system and other programs would.
class Folder {
public:
  Folder();
  // Throws std::system_error naming `path` when it is no folder that can be
  // opened.
  explicit Folder(const std::string &path);
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  virtual ~Folder();

  const std::string &path() const { return path_; }
  // The folder's own identity, and whether it lies on a pseudo file system
  // (procfs, sysfs and the like) where a file's size says nothing.
  const FileId &id() const { return id_; }
  bool pseudo_fs() const { return pseudo_; }
  // Whether a file of size 0 on the folder's own file system surely holds
  // nothing: true of the local disk file systems; not of FUSE, network and
  // unknown ones, which may say 0 for a file that holds bytes.
  bool empty_means_empty() const { return empty_means_empty_; }

  // Names of the entries in the order the system lists them, hidden ones
  // included, without "." and "..". Throws std::system_error naming the
  // folder.
  std::vector<std::string> names() const;
  // The same names handed to `take` one by one as they are read, so that a
  // million of them need not all be strings at once, each with what the
  // listing says it is.
  virtual void
  each_name(const std::function<void(std::string_view, Listed)> &take) const;

  // The regular-file test of entry `name`: follows links; any failure to
  // examine it means "not regular". Safe to call from several threads.
  Entry examine(const std::string &name) const {
    return examine(name, Listed::unknown);
  }
  // The same for an entry that the listing said was `listed`. An entry that
  // has changed since is taken for what it is now, but for two cases: one
  // listed as no regular file and no link is not looked at, as if it had come
  // after the listing; and one listed as a link counts as a link.
  virtual Entry examine(const std::string &name, Listed listed) const;

  // Opens entry `name` for reading: ReadFile's constructor. Safe to call
  // from several threads.
  virtual ReadFile open(const std::string &name) const;

  // Whether any entry, a dangling link included, is at `name`; one that
  // cannot be examined counts as absent.
  bool exists(const std::string &name) const;
  // Whether the entry itself (not what a link leads to) is a symbolic link.
  bool is_link(const std::string &name) const;
  // What a symbolic link `name` holds, as written (on Windows, a link's or
  // junction's print name); none for an entry that is no link.
  std::optional<std::string> link_text(const std::string &name) const;
  // Whether entry `name` could be opened for reading now.
  bool can_read(const std::string &name) const;
  // Whether the entry itself is read-only, so that deleting it must fail on
  // Windows; on POSIX, a file without any write permission bit counts so.
  virtual bool read_only(const std::string &name) const;
  // Deletes the entry `name` (a link, not its target). Throws
  // std::system_error naming the path.
  void remove(const std::string &name) const;

  // The regular-file test of `name` for a look that decides a deletion:
  // examine(), asked of the file system itself (Freshness::from_file_system).
  virtual Entry look(const std::string &name) const;

  // Deletes entry `name` (a link, not its target) only if `wanted` says yes
  // to what the entry is once nothing else can take its place any more.
  // `wanted` sees it as look() would, links followed. When it says no, the
  // entry is put back under its name, or under the first free of
  // "<name>.restored", "<name>.restored-2", ... when a newcomer took the name
  // meanwhile; `put_back_as` then tells which. Throws std::system_error naming
  // the path when the system refuses the deletion (the entry is then back)
  // or the entry cannot be put back (the message says where it is).
  virtual Removal
  remove_checked(const std::string &name,
                 const std::function<bool(const Entry &)> &wanted,
                 std::string *put_back_as = nullptr) const;

  // Puts a file whose entry `name` was just deleted back, its bytes read
  // from `from`, a handle on that very file, with its permissions, owner,
  // times and extended attributes where the system keeps them: under `name`,
  // or the first free of "<name>.restored", ... Never visible half-written.
  // Returns the name used; what could not be given back goes to `unset`.
  // Throws std::system_error naming the path when it cannot be written;
  // `from` then stays open, its content nowhere else.
  virtual std::string restore(const std::string &name, ReadFile &from,
                              std::vector<std::string> *unset = nullptr) const;
  // The same into another folder, `elsewhere` (made when missing), for when
  // this one has no room: returns the whole path used.
  virtual std::string
  restore_elsewhere(const std::string &elsewhere, const std::string &name,
                    ReadFile &from,
                    std::vector<std::string> *unset = nullptr) const;

  // Puts back what a removal that no longer runs (a crash, a kill) left in
  // the folder's private sub-folders, each file under its own name or a
  // ".restored" one, and removes those sub-folders. Returns a line for each
  // file put back, and for each that could not be.
  virtual std::vector<std::string> recover() const;
  // Ends this process's removals here: puts back anything still aside (after
  // a failure) and removes the private sub-folder. Returns a line for each
  // file put back.
  virtual std::vector<std::string> end_removals() const;

private:
  friend class ReadFile;
  struct Removals; // this process's private sub-folders in the folder
  std::string path_;
  std::shared_ptr<Removals> removals_;
#ifndef _WIN32
  // The folder held open, so that its entries are reached without looking
  // its path up again; none for the working directory. On Windows nothing
  // is held: every call resolves the folder's path anew.
  Fd fd_;
#endif
  FileId id_;
  bool pseudo_ = false;
  bool empty_means_empty_ = false;
};

// A file open for reading in binary mode, unbuffered: each read is one
// request to the system.
class ReadFile {
public:
  ReadFile() = default;
  // Opens entry `name` of `folder`, following links, without ever blocking:
  // a FIFO, device or socket put under the name is refused after opening, as
  // is a file on a pseudo file system. Throws std::system_error naming the
  // path and the reason.
  ReadFile(const Folder &folder, const std::string &name);
  ReadFile(const ReadFile &) = delete;
  ReadFile &operator=(const ReadFile &) = delete;
  ReadFile(ReadFile &&o) noexcept = default;
  ReadFile &operator=(ReadFile &&o) noexcept = default;

  bool is_open() const { return static_cast<bool>(file_); }
  // The identity of what was opened, from the open handle itself.
  const FileId &id() const { return id_; }
  // The identity and state of the open file now, from the handle. Throws
  // std::system_error naming the path.
  FileId state(Freshness freshness = Freshness::cached) const;

  // One read request of up to `size` bytes: the bytes read, 0 at the end.
  // Throws std::system_error naming the path.
  std::size_t read(void *buf, std::size_t size);

  // Moves to byte `offset` from the start. Throws std::system_error.
  void seek(std::uint64_t offset);

  // Reads only what the page cache already holds, if the system can: the
  // bytes read (more than 0), or 0 or -1 when it did not read. Some kernels
  // answer 0 before the end and some sandboxes refuse the request, so only a
  // plain read() can tell the end of the file. Never throws.
  long read_if_cached(void *buf, std::size_t size);

private:
  friend class Folder;
  NativeFile file_;
  FileId id_;
  std::string path_;
  bool cached_attributes_ = false; // on FUSE, network or unknown systems
};

// Closes `file`, later and elsewhere where the system allows: the last handle
// of a deleted file frees its space, which may take a good part of a second.
void close_in_background(ReadFile file);

// A file created new for writing in binary mode.
class WriteFile {
public:
  WriteFile() = default;
  WriteFile(const WriteFile &) = delete;
  WriteFile &operator=(const WriteFile &) = delete;

  // Creates `path` for writing. Never follows a link and never opens an
  // entry that is already there: returns false when the name is taken.
  // Throws std::system_error naming the path for any other failure.
  bool create_new(const std::string &path);
  // Writes all of `data`. Throws std::system_error naming the path.
  void write(const std::string &data);
  // Closes the file, reporting a failure to get it onto disk.
  void close();

private:
  NativeFile file_;
  std::string path_;
};

// Moves `from` over `to`, which may exist: an entry there is replaced, never
// written through. Throws std::system_error naming both.
void replace_file(const std::string &from, const std::string &to);
// Whether any entry is at `path` (relative to the working directory).
bool path_exists(const std::string &path);
// Creates the folder `path` and any missing parents. Throws
// std::system_error naming the path.
void create_folders(const std::string &path);
// The system's folder for temporary files: TMPDIR, or /tmp; on Windows the
// user's temporary folder.
std::string temp_folder();
// The absolute, normalised form of `path` against the working directory,
// with this system's own separators.
std::string absolute_path(const std::string &path);

// Writes all of `data` to descriptor `fd` (1: the standard output). Throws
// std::system_error.
void write_all(int fd, const std::string &data);
// Writes all of `data` to the standard error; a failure only loses it.
void write_stderr(const std::string &data);

// ---- Time -----------------------------------------------------------------

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction cut off.
std::int64_t now_seconds();
// Local calendar date of `t` as %Y-%m-%d.
std::string local_date(std::time_t t);

// ---- Desktop --------------------------------------------------------------

// Opens `path` with the default action for its type, as a double click in the
// file manager would; returns once the opener is started, without waiting.
// Throws std::system_error when the opener cannot be started.
void open_with_default_app(const std::string &path);

// ---- Machine --------------------------------------------------------------

// Number of threads worth running to read and digest files: eight, whatever
// the processors, since more reads under way hide a disk's waits (the figure
// is in scan/tuning.h).
unsigned reader_threads();

// Number of processors this process may run on (at least 1): a thread more
// than these that only computes waits for one of them.
unsigned processors();

// Whether `device`, which holds files of `folder`, is a rotational disk, where
// reads in parallel make the head seek. Only the folder's own volume is asked
// (Windows): a device that is not the folder's counts as none.
bool rotational_disk(const std::string &folder, std::uint64_t device);

} // namespace platform
