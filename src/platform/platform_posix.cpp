// POSIX (Linux) implementation of the platform services.
#include "platform/platform.h"

#include "platform/common.h"
#include "platform/lingering.h"
#include "platform/testing.h"

#ifdef _WIN32
#error "platform_win.cpp is the Windows implementation"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace platform {

const char kDirSeparator = '/';

namespace {

[[noreturn]] void fail(int err, const std::string &what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The system takes a path up to its first NUL, so a text holding one would
// name another file than the one it shows.
bool has_nul(const std::string &path) {
  return path.find('\0') != std::string::npos;
}

// Lacking descriptors or memory says nothing about the file at hand.
[[noreturn]] void fail_open(int err, const std::string &what) {
  if (err == EMFILE || err == ENFILE || err == ENOMEM)
    throw OutOfResources(err, std::generic_category(), what);
  throw std::system_error(err, std::generic_category(), what);
}

FileId id_of(const struct stat &st) {
  FileId id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                st.st_ctim.tv_nsec;
  return id;
}

// File systems whose files are made up by the kernel as they are read: a
// size of 0 says nothing there, and a read may never end.
bool pseudo_fs_type(long type) {
  switch (static_cast<unsigned long>(type)) {
  case 0x9fa0:     // proc
  case 0x62656572: // sysfs
  case 0x64626720: // debugfs
  case 0x74726163: // tracefs
  case 0x73636673: // securityfs
  case 0x27e0eb:   // cgroup
  case 0x63677270: // cgroup2
  case 0xcafe4a11: // bpf
  case 0x1cd1:     // devpts
  case 0xde5e81e4: // efivarfs
  case 0x62656570: // configfs
  case 0x6165676c: // pstore
  case 0x65735543: // fusectl
  case 0xf97cff8c: // selinuxfs
  case 0x6e736673: // nsfs
  case 0x42494e4d: // binfmt_misc
    return true;
  default:
    return false;
  }
}

// Local disk file systems, whose sizes are what the files hold.
bool sizes_are_facts(long type) {
  switch (static_cast<unsigned long>(type)) {
  case 0xef53:     // ext2, ext3, ext4
  case 0x01021994: // tmpfs
  case 0x58465342: // xfs
  case 0x9123683e: // btrfs
  case 0xf2f52010: // f2fs
  case 0x794c7630: // overlay, over one of these
  case 0x2011bab0: // exfat
  case 0x4d44:     // vfat
  case 0x7366746e: // ntfs3
    return true;
  default:
    return false;
  }
}

bool on_pseudo_fs(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && pseudo_fs_type(fs.f_type);
}

// The descriptor that names are relative to: the folder's own, or the
// working directory's.
int at(const Fd &folder) { return folder ? folder.get() : AT_FDCWD; }

// Some file systems (older XFS, some network ones) leave the type unknown.
Listed listed_as(const dirent &e) {
#ifdef _DIRENT_HAVE_D_TYPE
  switch (e.d_type) {
  case DT_UNKNOWN:
    return Listed::unknown;
  case DT_REG:
    return Listed::regular;
  case DT_LNK:
    return Listed::link;
  default:
    return Listed::other;
  }
#else
  (void)e;
  return Listed::unknown;
#endif
}

} // namespace

// "\0" says where the NUL was.
const char *const kNulShown = "\\0";

bool Fd::close() noexcept {
  return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0;
}

// ---- Start-up -------------------------------------------------------------

std::string executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0)
    fail(errno, "cannot read /proc/self/exe");
  if (static_cast<size_t>(n) == buf.size())
    throw std::runtime_error("executable path is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// POSIX file systems have no short names.
std::string short_path(const std::string &path) { return path; }

// The executable carries an rpath of $ORIGIN, which puts its own folder first
// for every library it loads; nothing is left to do at run time.
void add_library_search_path(const std::string &) {}

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    Fd nul(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (nul.get() == fd)
      nul.release(); // the lowest free number: the stream itself now
    else if (nul)
      dup2(nul.get(), fd);
  }
  signal(SIGPIPE, SIG_IGN);
}

void limit_thread_memory() {
  // Each arena reserves 64 MiB of address space, and every thread that
  // meets contention gets one; a thread's stack would take RLIMIT_STACK
  // (8 MiB). The readers need neither: their buffers live as long as they do.
  mallopt(M_ARENA_MAX, 2);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return;
  if (pthread_attr_setstacksize(&attr, 512 * 1024) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

void return_big_blocks() {
  // Left to itself, glibc keeps a freed block in its heap as soon as one
  // big block was freed, and blocks up to 32 MiB follow it there; the next
  // ones rarely fit the holes left, which stay resident: 30 MiB more at a
  // million files. Above the 1 MiB blocks of a comparison, which come and
  // go by the thousand.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void exit_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}

std::optional<std::string> get_env(const std::string &name) {
  const char *v = std::getenv(name.c_str());
  if (v == nullptr)
    return std::nullopt;
  return std::string(v);
}

void set_env(const std::string &name, const std::string &value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0)
    fail(errno, cannot_set_env(name));
}

// ---- Folders --------------------------------------------------------------

namespace {

// A run's private sub-folder, where its copies wait for their deletion.
struct Aside {
  std::string name; // relative to the folder
  Fd dir, moved, writing;
  bool can_put_back = false;
};

} // namespace

struct Folder::Removals {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Aside>> by_prefix;
};

Folder::Folder() : removals_(std::make_shared<Removals>()) {
  struct stat st;
  if (stat(".", &st) == 0)
    id_ = id_of(st);
  struct statfs fs;
  const bool known = statfs(".", &fs) == 0;
  pseudo_ = !known || pseudo_fs_type(fs.f_type);
  empty_means_empty_ = known && sizes_are_facts(fs.f_type);
}

Folder::Folder(const std::string &path)
    : path_(path), removals_(std::make_shared<Removals>()) {
  // An empty text names no folder, though some calls would take it for the
  // working directory.
  if (path.empty() || has_nul(path))
    fail(ENOENT, cannot_list(path));
  fd_ = Fd(::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd_)
    fail(errno, cannot_list(path));
  struct stat st;
  if (fstat(fd_.get(), &st) != 0)
    fail(errno, cannot_list(path));
  id_ = id_of(st);
  struct statfs fs;
  const bool known = fstatfs(fd_.get(), &fs) == 0;
  pseudo_ = known && pseudo_fs_type(fs.f_type);
  empty_means_empty_ = known && sizes_are_facts(fs.f_type);
}

Folder::~Folder() {
  try {
    Folder::end_removals(); // the object is this class alone by now
  } catch (...) {
  }
}

void Folder::each_name(
    const std::function<void(std::string_view, Listed)> &take) const {
  const std::string shown = path_.empty() ? "." : path_;
  Fd fd(openat(at(fd_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    fail(errno, cannot_list(shown));
  std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(fd.get()), closedir);
  if (!dir)
    fail(errno, cannot_list(shown));
  fd.release(); // closedir closes it
  for (;;) {
    errno = 0;
    dirent *e = readdir(dir.get());
    if (!e) {
      if (errno != 0)
        fail(errno, cannot_list(shown));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    take(e->d_name, listed_as(*e));
  }
}

bool Folder::exists(const std::string &name) const {
  struct stat st;
  return !has_nul(name) &&
         fstatat(at(fd_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Folder::is_link(const std::string &name) const {
  struct stat st;
  return !has_nul(name) &&
         fstatat(at(fd_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

std::optional<std::string> Folder::link_text(const std::string &name) const {
  if (has_nul(name))
    return std::nullopt;
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n =
        readlinkat(at(fd_), name.c_str(), text.data(), text.size());
    if (n < 0)
      return std::nullopt;
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(2 * text.size()); // cut short: the whole text may be longer
  }
}

bool Folder::can_read(const std::string &name) const {
  return !has_nul(name) &&
         faccessat(at(fd_), name.c_str(), R_OK, AT_EACCESS) == 0;
}

bool Folder::read_only(const std::string &name) const {
  struct stat st;
  return !has_nul(name) &&
         fstatat(at(fd_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0;
}

void Folder::remove(const std::string &name) const {
  if (has_nul(name) || unlinkat(at(fd_), name.c_str(), 0) != 0)
    fail(has_nul(name) ? ENOENT : errno, cannot_delete(joined(path_, name)));
}

ReadFile Folder::open(const std::string &name) const {
  return ReadFile(*this, name);
}

namespace {

// A file's state as fstatat() gives it, but asked of the file system itself
// when `fresh`: FUSE and network file systems otherwise answer from what the
// kernel cached up to a second ago. `name` "" with AT_EMPTY_PATH: `dir` itself.
bool stat_at(int dir, const char *name, int flags, struct stat &st,
             bool fresh) {
  if (!fresh)
    return fstatat(dir, name, &st, flags) == 0;
  struct statx sx;
  if (statx(dir, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) !=
      0) {
    if (errno != ENOSYS && errno != EINVAL)
      return false;
    return fstatat(dir, name, &st, flags) == 0;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec),
                static_cast<long>(sx.stx_atime.tv_nsec)};
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec),
                static_cast<long>(sx.stx_mtime.tv_nsec)};
  st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec),
                static_cast<long>(sx.stx_ctime.tv_nsec)};
  return true;
}

// The regular-file test of `name` in `dir`, links followed.
Entry examine_at(int dir, const std::string &name, Listed listed, bool fresh) {
  Entry e;
  struct stat st;
  if (has_nul(name) || listed == Listed::other)
    return e;
  if (listed == Listed::link) {
    // Only what it leads to is of use: one call instead of two.
    e.link = true;
    if (!stat_at(dir, name.c_str(), 0, st, fresh))
      return e;
  } else {
    // Most entries are no links: one call tells everything about them.
    if (!stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, st, fresh))
      return e;
    if (S_ISLNK(st.st_mode)) {
      e.link = true;
      if (!stat_at(dir, name.c_str(), 0, st, fresh))
        return e;
    }
  }
  e.regular = S_ISREG(st.st_mode);
  if (e.regular) {
    e.id = id_of(st);
    e.link_count = static_cast<std::uint32_t>(st.st_nlink);
  }
  return e;
}

// Moves `from` (in `from_dir`) to `to` (in `to_dir`) unless `to` is taken,
// atomically: with a rename that refuses to replace, or where the file system
// has none (FUSE of libfuse 2, some network ones) a hard link, which fails on
// a taken name, and the old name's removal. -1 with errno EEXIST when `to` is
// taken, ENOTSUP when the file system can do neither.
int move_no_replace(int from_dir, const std::string &from, int to_dir,
                    const std::string &to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) ==
      0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return -1;
#endif
  if (linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS ||
        errno == EMLINK)
      errno = ENOTSUP;
    return -1;
  }
  unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

// The names in folder `dir`, without "." and "..".
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  Fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return names;
  std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(fd.get()), closedir);
  if (!d)
    return names;
  fd.release();
  while (const dirent *e = readdir(d.get()))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  return names;
}

Fd open_folder_at(int dir, const std::string &name) {
  return Fd(openat(dir, name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC |
                       O_NONBLOCK | O_NOCTTY));
}

// In a removal's private sub-folder, copies wait in one of these, under
// their own names, and files being written back in the other, so that
// nothing half-written is ever taken for a whole one.
const char *const kMoved = "moved";
const char *const kWriting = "writing";

std::atomic<unsigned> temp_count{0};

} // namespace

namespace {

// Puts `base`, in `from_dir`, back in `to_dir` under `name` or the first free
// ".restored" name after it (from `attempt` on); returns the name used.
// Throws naming `where` (the path it is at) when it cannot.
std::string put_back(int from_dir, const std::string &base, int to_dir,
                     const std::string &name, unsigned attempt,
                     const std::string &shown, const std::string &where) {
  for (;; ++attempt) {
    const std::string to = restored_name(name, attempt);
    if (move_no_replace(from_dir, base, to_dir, to) == 0)
      return to;
    if (errno != EEXIST || attempt > 10000)
      fail(errno, cannot_put_back(shown) + ": it is in " + in_quotes(where));
  }
}

// Puts back everything in the private sub-folder `aside` (named `aside_name`
// in the folder `dir` shown as `folder`), where copies whose names began
// with `prefix` were moved, and removes it. Lines say what went where.
void empty_aside(int dir, const std::string &folder, const std::string &prefix,
                 int aside, const std::string &aside_name,
                 std::vector<std::string> &lines) {
  for (const char *sub : {kMoved, kWriting}) {
    const Fd from = open_folder_at(aside, sub);
    if (!from)
      continue;
    const bool whole = sub == kMoved;
    for (const std::string &base : names_in(from.get())) {
      const std::string name = prefix + base;
      const std::string shown = joined(folder, name);
      const std::string where =
          joined(folder, aside_name + "/" + sub + "/" + base);
      try {
        const std::string as =
            put_back(from.get(), base, dir, name, whole ? 0 : 1, shown, where);
        lines.push_back(
            "put back " + in_quotes(joined(folder, as)) + ", which a removal " +
            (whole ? "had moved aside"
                   : "was writing back when it ended; it may be incomplete"));
      } catch (const std::system_error &e) {
        lines.push_back(e.what());
      }
    }
    unlinkat(aside, sub, AT_REMOVEDIR);
  }
  unlinkat(aside, kProbeName, 0);
  unlinkat(aside, kProbeMovedName, 0);
  unlinkat(dir, aside_name.c_str(), AT_REMOVEDIR);
}

// The entry `base` moved into `moved` from `prefix` of folder `dir`, as
// examine_at() saw it there: a link that names its target relative to where
// it stood leads where it led from there.
Entry examine_moved(int moved, const std::string &base, int dir,
                    const std::string &prefix, bool fresh) {
  struct stat st;
  if (!stat_at(moved, base.c_str(), AT_SYMLINK_NOFOLLOW, st, fresh) ||
      !S_ISLNK(st.st_mode))
    return examine_at(moved, base, Listed::unknown, fresh);
  std::string text(4096, '\0');
  const ssize_t n = readlinkat(moved, base.c_str(), text.data(), text.size());
  Entry e;
  e.link = true;
  if (n <= 0 || static_cast<size_t>(n) >= text.size())
    return e;
  text.resize(static_cast<size_t>(n));
  const Entry target =
      examine_at(text[0] == '/' ? AT_FDCWD : dir,
                 text[0] == '/' ? text : prefix + text, Listed::unknown, fresh);
  e.regular = target.regular;
  e.id = target.id;
  e.link_count = target.link_count;
  return e;
}

// Whether flock() failed because the file system keeps no such locks.
bool locks_unsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// Whether the process `pid` a private name carries may still run: ours, one
// alive, one we may not signal, or a name that carries none all count so.
bool process_runs(long pid) {
  return pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 ||
         errno == EPERM;
}

// Writes the content of `from` to `out`, then what can be given back of the
// file's state, as `st` says it was. Throws std::system_error.
void write_back(int out, int in, ReadFile &from, const struct stat &st,
                std::vector<std::string> *unset, const std::string &what) {
  copy_from_start(from, [&](const std::string &bytes) {
    try {
      write_all(out, bytes);
    } catch (const std::system_error &e) {
      fail(e.code().value(), what);
    }
  });
  const auto lost = [&](const std::string &part) {
    if (unset)
      unset->push_back(part);
  };
  // Owner and group come back only where we may set them (as root).
  if (fchown(out, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM)
      fail(errno, what);
    if (st.st_uid != geteuid() || st.st_gid != getegid())
      lost("its owner and group");
  }
  // The access control list is one of these on Linux; it goes before the
  // mode, whose group bits are the list's mask.
  std::string names(4096, '\0');
  ssize_t n = flistxattr(in, names.data(), names.size());
  if (n < 0 && errno == ERANGE) {
    n = flistxattr(in, nullptr, 0);
    names.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    n = n > 0 ? flistxattr(in, names.data(), names.size()) : n;
  }
  for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
    const std::string key = names.c_str() + at;
    at += key.size() + 1;
    const ssize_t size = fgetxattr(in, key.c_str(), nullptr, 0);
    std::string value(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size < 0 ||
        fgetxattr(in, key.c_str(), value.data(), value.size()) != size ||
        fsetxattr(out, key.c_str(), value.data(), value.size(), 0) != 0)
      lost("its extended attribute " + in_quotes(key));
  }
  if (fchmod(out, st.st_mode & 07777) != 0)
    fail(errno, what);
  struct stat now;
  if (fstat(out, &now) == 0 && (now.st_mode & 07777) != (st.st_mode & 07777))
    lost("its set-user-ID or set-group-ID bit");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out, times) != 0 || fsync(out) != 0)
    fail(errno, what);
}

// Writes the content of `from` (whose descriptor is `in`) into a new file
// `to` of folder `dir`, with its state given back: false when `to` is taken.
// Nothing of it is left when writing fails, which throws naming `what`.
bool write_new(int dir, const std::string &to, int in, ReadFile &from,
               std::vector<std::string> *unset, const std::string &what) {
  struct stat st;
  if (fstat(in, &st) != 0)
    fail(errno, what);
  Fd out(openat(dir, to.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) {
    if (errno == EEXIST)
      return false;
    fail(errno, what);
  }
  try {
    write_back(out.get(), in, from, st, unset, what);
    if (!out.close())
      fail(errno, what);
  } catch (const std::system_error &) {
    unlinkat(dir, to.c_str(), 0);
    throw;
  }
  return true;
}

} // namespace

Entry Folder::examine(const std::string &name, Listed listed) const {
  return examine_at(at(fd_), name, listed, false);
}

Entry Folder::look(const std::string &name) const {
  return examine_at(at(fd_), name, Listed::unknown, !empty_means_empty_);
}

namespace {

// This run's private sub-folder beside the entries under `prefix` of
// folder `dir`, new and locked: `shown` names the entry whose deletion asks
// for it, in a failure's message.
std::unique_ptr<Aside> make_aside(int dir, const std::string &prefix,
                                  const std::string &shown) {
  auto a = std::make_unique<Aside>();
  // Its name tells whose it is and its lock whether that process still
  // runs; one of its own for each folder object, so that a run pressed while
  // another deletes in the same folder never meets that one's lock. A name
  // taken (a process number used again) is passed over: what is in it is
  // for a next run to put back.
  for (;;) {
    a->name = prefix + private_name(static_cast<std::uint64_t>(getpid()),
                                    temp_count.fetch_add(1), Private::removing);
    if (mkdirat(dir, a->name.c_str(), 0700) == 0)
      break;
    if (errno != EEXIST)
      fail(errno, cannot_delete(shown));
  }
  a->dir = open_folder_at(dir, a->name);
  // Some network file systems keep no locks: the process number in the name
  // then tells the next run whether we still run.
  if (!a->dir || (flock(a->dir.get(), LOCK_EX | LOCK_NB) != 0 &&
                  !locks_unsupported(errno)))
    fail(errno, cannot_delete(shown));
  for (const char *sub : {kMoved, kWriting})
    if (mkdirat(a->dir.get(), sub, 0700) != 0)
      fail(errno, cannot_delete(shown));
  a->moved = open_folder_at(a->dir.get(), kMoved);
  a->writing = open_folder_at(a->dir.get(), kWriting);
  if (!a->moved || !a->writing)
    fail(errno, cannot_delete(shown));
  // Whether a copy moved aside can come back without replacing a file that
  // took its name meanwhile: if not, none is moved.
  Fd probe(openat(a->dir.get(), kProbeName,
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  a->can_put_back =
      probe && move_no_replace(a->dir.get(), kProbeName, a->dir.get(),
                               kProbeMovedName) == 0;
  unlinkat(a->dir.get(), kProbeName, 0);
  unlinkat(a->dir.get(), kProbeMovedName, 0);
  return a;
}

} // namespace

Removal Folder::remove_checked(const std::string &name,
                               const std::function<bool(const Entry &)> &wanted,
                               std::string *put_back_as) const {
  const std::string shown = joined(path_, name);
  if (has_nul(name))
    return Removal::gone;
  const int dir = at(fd_);
  const std::string prefix = folder_part(name);
  const std::string base = name.substr(prefix.size());
  Aside *aside = nullptr;
  {
    const std::lock_guard<std::mutex> lock(removals_->mutex);
    auto &slot = removals_->by_prefix[prefix];
    // Made on the first deletion, and locked for as long as we run.
    if (!slot)
      slot = make_aside(dir, prefix, shown);
    aside = slot.get();
  }
  if (!aside->can_put_back)
    return Removal::unsafe;
  // unlink() takes whatever carries the name at that moment; a file renamed
  // over it (a download finishing, a sync client) would go unchecked. Once
  // the entry is in our sub-folder, nobody else's rename reaches it, and a
  // crash leaves it there under its own name for the next run to put back.
  const int moved = aside->moved.get();
#ifdef RENAME_NOREPLACE
  int r = renameat2(dir, name.c_str(), moved, base.c_str(), RENAME_NOREPLACE);
  if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
    r = renameat(dir, name.c_str(), moved, base.c_str());
#else
  int r = renameat(dir, name.c_str(), moved, base.c_str());
#endif
  if (r != 0) {
    if (errno == ENOENT)
      return Removal::gone;
    fail(errno, cannot_delete(shown));
  }
  bool go = false;
  std::exception_ptr error;
  try {
    go = wanted(examine_moved(moved, base, dir, prefix, !empty_means_empty_));
  } catch (...) {
    error = std::current_exception();
  }
  int err = 0;
  if (go) {
    if (unlinkat(moved, base.c_str(), 0) == 0)
      return Removal::removed;
    err = errno;
  }
  const std::string back =
      put_back(moved, base, dir, name, 0, shown,
               joined(path_, aside->name + "/" + kMoved + "/" + base));
  if (put_back_as)
    *put_back_as = back;
  if (error)
    std::rethrow_exception(error);
  if (go)
    fail(err, cannot_delete(shown));
  return Removal::kept;
}

std::string Folder::restore(const std::string &name, ReadFile &from,
                            std::vector<std::string> *unset) const {
  const std::string shown = joined(path_, name);
  const std::string what = cannot_put_back(shown);
  if (has_nul(name))
    fail(ENOENT, what);
  const int dir = at(fd_);
  const std::string prefix = folder_part(name);
  const std::string base = name.substr(prefix.size());
  Aside *aside = nullptr;
  {
    const std::lock_guard<std::mutex> lock(removals_->mutex);
    const auto it = removals_->by_prefix.find(prefix);
    if (it == removals_->by_prefix.end() || !it->second)
      fail(ENOENT, what + ": it was not deleted here");
    aside = it->second.get();
  }
  const int writing = aside->writing.get();
  unlinkat(writing, base.c_str(), 0); // what an earlier failure left
  if (!write_new(writing, base, from.file_.get(), from, unset, what))
    fail(EEXIST, what);
  return put_back(writing, base, dir, name, 0, shown,
                  joined(path_, aside->name + "/" + kWriting + "/" + base));
}

std::string Folder::restore_elsewhere(const std::string &elsewhere,
                                      const std::string &name, ReadFile &from,
                                      std::vector<std::string> *unset) const {
  const std::string base = name.substr(folder_part(name).size());
  const std::string what =
      cannot_put_back(joined(path_, name)) + " into " + in_quotes(elsewhere);
  if (has_nul(elsewhere) || has_nul(name))
    fail(ENOENT, what);
  create_folders(elsewhere);
  const Fd dir = open_folder_at(AT_FDCWD, elsewhere);
  if (!dir)
    fail(errno, what);
  // Created new under its final name, which never replaces a file: where
  // nobody expects it, a half-written one is better than none.
  for (unsigned attempt = 0; attempt < 10000; ++attempt) {
    const std::string to = restored_name(base, attempt);
    if (write_new(dir.get(), to, from.file_.get(), from, unset, what))
      return elsewhere + "/" + to;
  }
  fail(EEXIST, what);
}

std::vector<std::string> Folder::recover() const {
  std::vector<std::string> lines;
  const int dir = at(fd_);
  for (const std::string &n : names_in(dir)) {
    const std::optional<Private> kind = private_kind(n);
    if (!kind)
      continue;
    struct stat st;
    if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(st.st_mode) && kind == Private::removing) {
      const Fd aside = open_folder_at(dir, n);
      // A removal still running holds the lock, or where the file system
      // keeps none, its process still runs.
      if (!aside)
        continue;
      if (flock(aside.get(), LOCK_EX | LOCK_NB) != 0 &&
          (!locks_unsupported(errno) || process_runs(private_process(n))))
        continue;
      empty_aside(dir, path_, "", aside.get(), n, lines);
      continue;
    }
    // What earlier versions left: a copy renamed to ".dedupe-<process>-<n>
    // .removing" or a write-back ".dedupe-<process>-<n>.restoring" beside
    // the others, by a process that no longer runs.
    if (!S_ISREG(st.st_mode))
      continue;
    if (process_runs(private_process(n)))
      continue;
    const std::string visible = recovered_name(n);
    try {
      const std::string as =
          put_back(dir, n, dir, visible, 0, joined(path_, n), joined(path_, n));
      lines.push_back(
          "put back " + in_quotes(joined(path_, as)) +
          ", which an earlier removal had left under a hidden name");
    } catch (const std::system_error &e) {
      lines.push_back(e.what());
    }
  }
  return lines;
}

std::string temp_folder() {
  const char *t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::vector<std::string> Folder::end_removals() const {
  std::vector<std::string> lines;
  const std::lock_guard<std::mutex> lock(removals_->mutex);
  for (auto &[prefix, aside] : removals_->by_prefix)
    if (aside && aside->dir)
      empty_aside(at(fd_), path_, prefix, aside->dir.get(), aside->name, lines);
  removals_->by_prefix.clear();
  return lines;
}

// ---- Reading --------------------------------------------------------------

ReadFile::ReadFile(const Folder &folder, const std::string &name)
    : path_(joined(folder.path(), name)) {
  if (has_nul(name))
    fail(ENOENT, cannot_open(path_));
  // Non-blocking, so that a FIFO or device put in the file's place cannot
  // hold us in open(); what was opened is looked at before any read.
  Fd fd(openat(at(folder.fd_), name.c_str(),
               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd)
    fail_open(errno, cannot_open(path_));
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    fail(errno, cannot_examine(path_));
  if (!S_ISREG(st.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            not_regular(path_));
  // Files on the folder's own file system need no second look at it.
  const bool own_fs =
      static_cast<std::uint64_t>(st.st_dev) == folder.id().device &&
      !folder.pseudo_fs();
  if (!own_fs && on_pseudo_fs(fd.get()))
    throw std::system_error(
        std::make_error_code(std::errc::invalid_argument),
        "will not read " + in_quotes(path_) +
            ": it lies on a pseudo file system, where its size says nothing");
  file_ = std::move(fd);
  id_ = id_of(st);
  cached_attributes_ = !folder.empty_means_empty();
}

FileId ReadFile::state(Freshness freshness) const {
  struct stat st;
  if (!stat_at(file_.get(), "", AT_EMPTY_PATH, st,
               freshness == Freshness::from_file_system && cached_attributes_))
    fail(errno, cannot_examine(path_));
  return id_of(st);
}

std::size_t ReadFile::read(void *buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(file_.get(), buf, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      fail(errno, cannot_read(path_));
  }
}

void ReadFile::seek(std::uint64_t offset) {
  if (lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    fail(errno, cannot_read(path_));
}

long ReadFile::read_if_cached(void *buf, std::size_t size) {
  const int fd = file_.get();
  switch (cache_probe()) {
  case CacheProbe::system:
    break;
  case CacheProbe::ends_early:
    return 0;
  case CacheProbe::refused:
    errno = EPERM;
    return -1;
  case CacheProbe::short_reads:
    return static_cast<long>(::read(fd, buf, size < 7 ? size : 7));
  }
#ifdef RWF_NOWAIT
  iovec iov{buf, size};
  // Offset -1: read from, and advance, the descriptor's own position.
  return static_cast<long>(preadv2(fd, &iov, 1, -1, RWF_NOWAIT));
#else
  (void)fd, (void)buf, (void)size;
  errno = EAGAIN;
  return -1;
#endif
}

// ---- Writing --------------------------------------------------------------

bool WriteFile::create_new(const std::string &path) {
  if (has_nul(path))
    fail(ENOENT, cannot_create(path));
  // O_EXCL: never an existing entry, a planted link or FIFO included, so the
  // open can neither block nor write into somebody else's file.
  Fd fd(open(path.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                 O_NOCTTY,
             0666));
  if (!fd) {
    if (errno == EEXIST)
      return false;
    fail(errno, cannot_create(absolute_path(path)));
  }
  file_ = std::move(fd);
  path_ = path;
  return true;
}

void WriteFile::write(const std::string &data) {
  try {
    write_all(file_.get(), data);
  } catch (const std::system_error &e) {
    throw std::system_error(e.code(), cannot_write(absolute_path(path_)));
  }
}

void WriteFile::close() {
  if (!file_.close())
    fail(errno, cannot_close(absolute_path(path_)));
}

void replace_file(const std::string &from, const std::string &to) {
  if (has_nul(from) || has_nul(to) || rename(from.c_str(), to.c_str()) != 0)
    fail(has_nul(from) || has_nul(to) ? ENOENT : errno,
         cannot_move(absolute_path(from), absolute_path(to)));
}

bool path_exists(const std::string &path) {
  struct stat st;
  return !has_nul(path) && lstat(path.c_str(), &st) == 0;
}

void create_folders(const std::string &path) {
  if (has_nul(path))
    fail(ENOENT, cannot_create_folder(path));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec)
    throw std::system_error(ec, cannot_create_folder(absolute_path(path)));
}

std::string absolute_path(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec)
    return path;
  return p.lexically_normal().string();
}

void write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail(errno, cannot_write_to(fd));
    }
    done += static_cast<size_t>(n);
  }
}

void write_stderr(const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(2, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// ---- Time -----------------------------------------------------------------

std::int64_t now_seconds() { return static_cast<std::int64_t>(time(nullptr)); }

bool local_time(std::time_t t, std::tm &out) {
  return localtime_r(&t, &out) != nullptr;
}

// ---- Desktop --------------------------------------------------------------

void open_with_default_app(const std::string &path) {
  std::string prog = "xdg-open";
  std::vector<char *> argv{prog.data(), const_cast<char *>(path.c_str()),
                           nullptr};
  // The viewer starts as if from a shell: every signal at its default (we
  // ignore SIGPIPE ourselves) and none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int err =
      posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
    fail(err, "cannot start xdg-open for " + in_quotes(path));
  // Collect it when it ends, so that it never lingers as a zombie; if no
  // thread can be had, it is collected when we exit.
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error &) {
  }
}

namespace {

// Handles handed over to be closed, and the one body that closes them, on a
// lingering thread: once nothing waits, the body ends and its thread waits a
// moment for more, as every thread of the program does, so that a process
// that forks later (the tests) has no thread left. A process that returns
// from main waits for the last ones; exit_now does not.
class Closer {
public:
  static constexpr size_t kAtMost = 256;

  Closer() = default;
  Closer(const Closer &) = delete;
  Closer &operator=(const Closer &) = delete;
  ~Closer() { finish(); }

  // False when the handle is not taken: too many wait, or no thread.
  bool take(ReadFile &file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kAtMost || !running())
      return false;
    waiting_.push_back(std::move(file));
    return true;
  }

  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !running_; });
  }

private:
  // Under mutex_.
  bool running() {
    if (running_)
      return true;
    try {
      run_on_lingering_thread([this] { run(); });
      running_ = true;
    } catch (const std::system_error &) {
    }
    return running_;
  }
  void run() {
    std::vector<ReadFile> now;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      now.swap(waiting_);
      lock.unlock();
      now.clear();
      lock.lock();
    }
    running_ = false;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<ReadFile> waiting_;
  bool running_ = false;
};

Closer &closer() {
  static Closer closer;
  return closer;
}

} // namespace

// A thread of its own closes it, at most a few hundred waiting at once, beyond
// which the caller closes it.
void close_in_background(ReadFile file) { closer().take(file); }

void finish_background_closes() {
  closer().finish();
  finish_lingering_threads(); // the one that closed them lingers a moment
}

// ---- Machine --------------------------------------------------------------

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

bool rotational_disk(const std::string &, std::uint64_t device) {
  const dev_t dev = static_cast<dev_t>(device);
  if (major(dev) == 0)
    return false; // tmpfs, overlay and other virtual file systems
  std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev));
  // A partition has no queue of its own; its disk's queue is one level up.
  // Read with plain calls: a process's first file stream would set up the
  // stream machinery at a user's first press.
  for (const char *q : {"/queue/rotational", "/../queue/rotational"}) {
    Fd in(open((base + q).c_str(), O_RDONLY | O_CLOEXEC));
    char flag = 0;
    if (in && read(in.get(), &flag, 1) == 1 && (flag == '0' || flag == '1'))
      return flag == '1';
  }
  return false;
}

} // namespace platform
