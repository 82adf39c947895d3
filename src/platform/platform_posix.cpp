// POSIX (Linux) implementation of the platform services.
#include "platform/platform.h"

#include "platform/common.h"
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
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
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

Folder::Folder() {
  struct stat st;
  if (stat(".", &st) == 0)
    id_ = id_of(st);
  struct statfs fs;
  const bool known = statfs(".", &fs) == 0;
  pseudo_ = !known || pseudo_fs_type(fs.f_type);
  empty_means_empty_ = known && sizes_are_facts(fs.f_type);
}

Folder::Folder(const std::string &path) : path_(path) {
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

Folder::~Folder() = default;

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

Entry Folder::examine(const std::string &name, Listed listed) const {
  Entry e;
  struct stat st;
  const int dir = at(fd_);
  if (has_nul(name) || listed == Listed::other)
    return e;
  if (listed == Listed::link) {
    // Only what it leads to is of use: one call instead of two.
    e.link = true;
    if (fstatat(dir, name.c_str(), &st, 0) != 0)
      return e;
  } else {
    // Most entries are no links: one call tells everything about them.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return e;
    if (S_ISLNK(st.st_mode)) {
      e.link = true;
      if (fstatat(dir, name.c_str(), &st, 0) != 0)
        return e;
    }
  }
  e.regular = S_ISREG(st.st_mode);
  if (e.regular) {
    e.id = id_of(st);
    e.names = static_cast<std::uint32_t>(st.st_nlink);
  }
  return e;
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

// Renames `from` to `to` in folder `dir` unless `to` is taken. Where the file
// system cannot refuse to replace, the private name is looked at first: only
// this program makes such names, so nothing else races for them.
int rename_no_replace(int dir, const std::string &from, const std::string &to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
#endif
  struct stat st;
  if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(dir, from.c_str(), dir, to.c_str());
}

std::atomic<unsigned> aside_count{0};

} // namespace

Removal
Folder::remove_checked(const std::string &name,
                       const std::function<bool(const Entry &)> &wanted) const {
  const std::string shown = joined(path_, name);
  if (has_nul(name))
    return Removal::gone;
  const int dir = at(fd_);
  // unlink() takes whatever carries the name at that moment; a file renamed
  // over it (a download finishing, a sync client) would go unchecked. Once
  // the entry is under a name of ours, nobody else's rename reaches it.
  // The private name lies beside the entry: a rename never leaves the folder
  // and so never copies. Relative to the working directory, that is the
  // folder of a whole path.
  const std::string prefix = folder_part(name);
  std::string aside;
  for (;;) {
    aside = prefix + ".dedupe-" + std::to_string(getpid()) + "-" +
            std::to_string(aside_count.fetch_add(1)) + ".removing";
    if (rename_no_replace(dir, name, aside) == 0)
      break;
    if (errno == ENOENT)
      return Removal::gone;
    if (errno != EEXIST)
      fail(errno, cannot_delete(shown));
  }
  bool go = false;
  std::exception_ptr error;
  try {
    go = wanted(examine(aside));
  } catch (...) {
    error = std::current_exception();
  }
  if (go && unlinkat(dir, aside.c_str(), 0) == 0)
    return Removal::removed;
  const int err = errno;
  if (rename_no_replace(dir, aside, name) != 0) {
    const std::string left = joined(path_, aside);
    fail(errno, "cannot put " + in_quotes(shown) + " back from " +
                    in_quotes(left) + " after " +
                    (go ? "failing to delete it" : "finding it changed"));
  }
  if (error)
    std::rethrow_exception(error);
  if (go)
    fail(err, cannot_delete(shown));
  return Removal::kept;
}

std::string Folder::restore(const std::string &name, ReadFile from) const {
  const std::string shown = joined(path_, name);
  const std::string what = cannot_put_back(shown);
  if (has_nul(name))
    fail(ENOENT, what);
  const int dir = at(fd_);
  const int in = from.file_.get();
  struct stat st;
  if (fstat(in, &st) != 0)
    fail(errno, what);
  std::string temp;
  Fd out;
  for (;;) {
    temp = folder_part(name) + ".dedupe-" + std::to_string(getpid()) + "-" +
           std::to_string(aside_count.fetch_add(1)) + ".restoring";
    out =
        Fd(openat(dir, temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out)
      break;
    if (errno != EEXIST)
      fail(errno, what);
  }
  const auto fail_written = [&](int err) {
    unlinkat(dir, temp.c_str(), 0);
    fail(err, what);
  };
  try {
    copy_from_start(
        from, [&](const std::string &bytes) { write_all(out.get(), bytes); });
  } catch (const std::system_error &e) {
    fail_written(e.code().value());
  }
  // Owner and group come back only where we may set them (as root).
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
    fail_written(errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchmod(out.get(), st.st_mode & 0777) != 0 ||
      futimens(out.get(), times) != 0 || fsync(out.get()) != 0)
    fail_written(errno);
  if (!out.close())
    fail_written(errno);
  from = ReadFile();
  for (unsigned attempt = 0;; ++attempt) {
    const std::string to = restored_name(name, attempt);
    if (rename_no_replace(dir, temp, to) == 0)
      return to;
    if (errno != EEXIST)
      fail(errno, what + ": it is whole in " + in_quotes(joined(path_, temp)));
  }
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
}

FileId ReadFile::state() const {
  struct stat st;
  if (fstat(file_.get(), &st) != 0)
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

// Handles handed over to be closed, and the one thread that closes them. The
// thread ends once nothing came for a moment, so that a process that forks
// later (the tests) has no thread left; the next handle starts another. A
// process that returns from main waits for the last ones; exit_now does not.
class Closer {
public:
  static constexpr size_t kAtMost = 256;
  static constexpr std::chrono::milliseconds kLinger{20};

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
    wake_.notify_one();
    return true;
  }

  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    hurry_ = true;
    wake_.notify_one();
    done_.wait(lock, [this] { return !running_; });
    if (thread_.joinable())
      thread_.join();
    hurry_ = false;
  }

private:
  // Under mutex_.
  bool running() {
    if (running_)
      return true;
    if (thread_.joinable())
      thread_.join(); // it ended, or is about to: it no longer takes the lock
    try {
      thread_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::system_error &) {
    }
    return running_;
  }
  void run() {
    std::vector<ReadFile> now;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, kLinger,
                     [this] { return !waiting_.empty() || hurry_; });
      if (waiting_.empty())
        break;
      now.swap(waiting_);
      lock.unlock();
      now.clear();
      lock.lock();
    }
    running_ = false;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<ReadFile> waiting_;
  std::thread thread_;
  bool running_ = false, hurry_ = false;
};

Closer &closer() {
  static Closer closer;
  return closer;
}

} // namespace

void close_in_background(ReadFile file) { closer().take(file); }

void finish_background_closes() { closer().finish(); }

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
  // Read with plain calls: a process's first file stream sets up the stream
  // machinery, which took a first press 0.15 ms more.
  for (const char *q : {"/queue/rotational", "/../queue/rotational"}) {
    Fd in(open((base + q).c_str(), O_RDONLY | O_CLOEXEC));
    char flag = 0;
    if (in && read(in.get(), &flag, 1) == 1 && (flag == '0' || flag == '1'))
      return flag == '1';
  }
  return false;
}

} // namespace platform
