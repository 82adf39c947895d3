// Windows implementation of the platform services; the one place where text
// crosses between UTF-8 and UTF-16.
#include "platform/platform_win.h"
#include "platform/platform.h"

#include "platform/common.h"
#include "platform/testing.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <winioctl.h>

namespace platform {

const char kDirSeparator = '\\';

namespace {

// ---- Text -----------------------------------------------------------------

// UTF-16 to UTF-8. A lone surrogate, which Windows allows in names, becomes
// its own three-byte form (WTF-8): not UTF-8, so the core refuses to write it
// to the log, yet from_utf8 turns it back into the same UTF-16 name.
std::string to_utf8(const wchar_t *w, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned cp = static_cast<unsigned>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n &&
        static_cast<unsigned>(w[i + 1]) >= 0xDC00 &&
        static_cast<unsigned>(w[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) +
           (static_cast<unsigned>(w[i + 1]) - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string to_utf8(const std::wstring &w) {
  return to_utf8(w.data(), w.size());
}

// UTF-8, or the WTF-8 that to_utf8 makes of a lone surrogate, to UTF-16.
// Anything else names no file this system could have given us; nor does a
// NUL, at which every wide call would cut the name short and so reach
// another file.
std::wstring from_utf8(const std::string &s) {
  std::wstring out;
  out.reserve(s.size());
  auto bad = [&] {
    throw std::system_error(
        std::make_error_code(std::errc::illegal_byte_sequence),
        "the name '" + shown(s) + "' is not UTF-8 text");
  };
  for (size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp, min;
    if (c == 0)
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "the name '" + shown(s) +
                                  "' holds a NUL character");
    if (c < 0x80)
      n = 1, cp = c, min = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07, min = 0x10000;
    else
      bad();
    if (i + n > s.size())
      bad();
    for (size_t k = 1; k < n; ++k) {
      unsigned b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80)
        bad();
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF)
      bad();
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += n;
  }
  return out;
}

// ---- Errors ---------------------------------------------------------------

// Windows error codes with the system's own text, comparable with std::errc.
class WindowsCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr)
      out = to_utf8(text, n);
    if (text != nullptr)
      LocalFree(text);
    // Some texts name their file as an insert, which the message around
    // them names already.
    for (size_t at; (at = out.find("%1")) != std::string::npos;)
      out.replace(at, 2, "the file");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                            out.back() == ' ' || out.back() == '.'))
      out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(code) : out;
  }

  std::error_condition
  default_error_condition(int code) const noexcept override {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::errc::no_such_file_or_directory;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::errc::permission_denied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_DIRECTORY:
      return std::errc::not_a_directory;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::errc::not_enough_memory;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return std::errc::invalid_argument;
    case ERROR_FILENAME_EXCED_RANGE:
      return std::errc::filename_too_long;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return std::errc::broken_pipe;
    case ERROR_DIR_NOT_EMPTY:
      return std::errc::directory_not_empty;
    default:
      return {code, *this};
    }
  }
};

const std::error_category &windows_category() {
  static const WindowsCategory category;
  return category;
}

[[noreturn]] void fail(DWORD err, const std::string &what) {
  throw std::system_error(static_cast<int>(err), windows_category(), what);
}

// What ShellExecuteW answers with a value of 32 or less.
class ShellCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "shell"; }
  std::string message(int code) const override {
    switch (code) {
    case SE_ERR_NOASSOC:
      return "no program is associated with this type of file";
    case SE_ERR_ASSOCINCOMPLETE:
      return "the association of this type of file is incomplete";
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDETIMEOUT:
      return "the program did not answer the shell's request";
    case SE_ERR_DLLNOTFOUND:
      return "a library the opener needs was not found";
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    case 0:
      return "the system is out of memory or resources";
    default:
      return windows_category().message(code);
    }
  }
};

const std::error_category &shell_category() {
  static const ShellCategory category;
  return category;
}

// ---- File identity --------------------------------------------------------

// 100 ns ticks since 1601 to ns since 1970.
std::int64_t unix_ns(std::uint64_t ticks) {
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;
  return (static_cast<std::int64_t>(ticks) - kEpochDiff) * 100;
}

std::uint64_t ticks(const FILETIME &t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// From the open handle: stat() has no file index here (st_ino is always 0),
// so two names of one file can only be told apart this way.
bool id_of(HANDLE h, FileId &id, DWORD *attributes = nullptr,
           std::uint32_t *link_count = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info))
    return false;
  if (link_count)
    *link_count = info.nNumberOfLinks;
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
            info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
            info.nFileSizeLow;
  id.mtime_ns = unix_ns(ticks(info.ftLastWriteTime));
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    id.ctime_ns =
        unix_ns(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  else
    id.ctime_ns = unix_ns(ticks(info.ftCreationTime));
  if (attributes)
    *attributes = info.dwFileAttributes;
  return true;
}

// Opens what `path` leads to, links followed, only to look at it.
HANDLE open_for_attributes(const std::wstring &path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// ---- Paths ----------------------------------------------------------------

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool starts_with(const std::wstring &s, const wchar_t *prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The absolute path that Windows makes of `text` for any call given it:
// against the working directory, or a drive's own current folder for "C:x",
// with "." and ".." resolved and separators made single backslashes.
std::wstring full_path(const std::wstring &text) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(out.size()),
                               out.data(), nullptr);
    if (n == 0)
      fail(GetLastError(), "cannot resolve the path");
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

// The form of an absolute path that no call limits to 260 characters, where
// a doubled separator is an invalid name. Windows makes one of a run of
// separators as it resolves the path; wine leaves one after a share's name.
std::wstring unlimited(const std::wstring &resolved) {
  if (starts_with(resolved, L"\\\\?\\"))
    return resolved;
  std::wstring full;
  for (size_t i = 0; i < resolved.size(); ++i)
    if (i < 2 || resolved[i] != L'\\' || resolved[i - 1] != L'\\')
      full += resolved[i];
  if (starts_with(full, L"\\\\.\\")) // a device path, already resolved
    return L"\\\\?\\" + full.substr(4);
  if (starts_with(full, L"\\\\"))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The one way from a path of the program (UTF-8, `folder` "/" `name`, or a
// whole path in `name` alone) to what a wide call of this file is given.
// The path is joined whatever the folder text ends with: for "C:" that is
// the root of drive C, not the folder Windows would take "C:" alone for
// (that drive's current folder), since the files read and deleted must be
// the ones the log names.
//
// The \\?\ form lifts the limit of 260 characters, and with it every
// rewriting the calls would do; so the path is first resolved as Windows
// resolves the same text. All but its last component, that is: the last one
// is an entry's name, often straight from a listing, and stays exactly as it
// is, so that a file whose name ends in a dot or a space is that file and not
// the one without them. A path given in the \\?\ form is taken as it is,
// but for the "/" that the program itself puts after a folder text.
std::wstring system_path(const std::string &folder, const std::string &name) {
  std::wstring whole = from_utf8(joined(folder, name));
  if (starts_with(whole, L"\\\\?\\")) {
    for (wchar_t &c : whole)
      if (c == L'/')
        c = L'\\';
    return whole;
  }
  size_t cut = whole.size();
  while (cut > 0 && !separator(whole[cut - 1]))
    --cut;
  if (cut == 0 && whole.size() >= 2 && whole[1] == L':')
    cut = 2; // "C:x": x in the current folder of drive C
  const std::wstring last = whole.substr(cut);
  if (last.empty() || last == L"." || last == L"..")
    return unlimited(full_path(whole));
  std::wstring base = full_path(cut == 0 ? L".\\" : whole.substr(0, cut));
  if (!separator(base.back()))
    base += L'\\';
  return unlimited(base + last);
}

// How much of a path in the \\?\ form is its root, which is no folder
// without its separator: \\?\C:\ or \\?\UNC\server\share\.
size_t root_length(const std::wstring &p) {
  size_t at = 4; // past the prefix
  if (p.compare(at, 4, L"UNC\\") == 0) {
    at = p.find(L'\\', at + 4); // past the server
    at = at == std::wstring::npos ? p.size() : p.find(L'\\', at + 1);
  } else {
    at = p.find(L'\\', at);
  }
  return at == std::wstring::npos ? p.size() : at + 1;
}

std::wstring without_end_separator(std::wstring p) {
  const size_t root = root_length(p);
  while (p.size() > root && p.back() == L'\\')
    p.pop_back();
  return p;
}

// The same for a call that reports its own failure: a path that cannot be
// converted fails with `what`.
std::wstring system_path(const std::string &folder, const std::string &name,
                         const std::string &what) {
  try {
    return system_path(folder, name);
  } catch (const std::system_error &e) {
    throw std::system_error(e.code(), what);
  }
}

} // namespace

static_assert(std::is_same_v<HANDLE, void *>,
              "platform::Handle holds a HANDLE as void *");

Handle::Handle() noexcept : h_(INVALID_HANDLE_VALUE) {}

Handle &Handle::operator=(Handle &&o) noexcept {
  if (this != &o) {
    close();
    h_ = o.release();
  }
  return *this;
}

Handle::operator bool() const noexcept { return h_ != INVALID_HANDLE_VALUE; }

void *Handle::release() noexcept {
  return std::exchange(h_, INVALID_HANDLE_VALUE);
}

bool Handle::close() noexcept {
  return h_ == INVALID_HANDLE_VALUE ||
         CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
}

// The symbol for NUL.
const char *const kNulShown = "\u2400";

// Also seams for the Windows tests, which cannot make a name with a lone
// surrogate on every system they run on.
namespace win {
std::string utf8_of(const std::wstring &wide) { return to_utf8(wide); }
std::wstring wide_of(const std::string &utf8) { return from_utf8(utf8); }
const std::error_category &error_category() { return windows_category(); }

NoErrorBoxes::NoErrorBoxes() {
  DWORD old = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old);
  old_ = old;
}
NoErrorBoxes::~NoErrorBoxes() {
  SetThreadErrorMode(static_cast<DWORD>(old_), nullptr);
}
} // namespace win

// ---- Start-up -------------------------------------------------------------

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n =
        GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      fail(GetLastError(), "cannot find the program's own path");
    if (n < buf.size()) {
      buf.resize(n);
      return to_utf8(buf);
    }
    if (buf.size() >= 32768)
      throw std::runtime_error("the program's path is too long");
    buf.resize(buf.size() * 2);
  }
}

std::string short_path(const std::string &path) {
  std::wstring wide = from_utf8(path);
  DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (n == 0)
    return path; // no short name to be had: the long one still works
  std::wstring out(n, L'\0');
  n = GetShortPathNameW(wide.c_str(), out.data(), n);
  if (n == 0 || n >= out.size())
    return path;
  out.resize(n);
  return to_utf8(out);
}

void add_library_search_path(const std::string &folder) {
  SetDllDirectoryW(from_utf8(folder).c_str());
}

void ensure_standard_streams() {
  static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                               STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    // A GUI program started without handles has descriptors whose handle is
    // -2 (not -1); freopen() fails on those, so the descriptor is replaced
    // underneath the stream.
    intptr_t h = _get_osfhandle(fd);
    if (h != -1 && h != -2 && h != 0)
      continue;
    int nul = _open("NUL:", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (nul < 0)
      continue;
    if (nul != fd) {
      _dup2(nul, fd);
      _close(nul);
    }
    SetStdHandle(kStd[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
}

// A thread's stack is only reserved as it is used here, and the heap is
// one for the process: nothing to limit.
void limit_thread_memory() {}

// The system heap gives blocks of that size back by itself.
void return_big_blocks() {}

void exit_now(int status) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

std::optional<std::string> get_env(const std::string &name) {
  const wchar_t *v = _wgetenv(from_utf8(name).c_str());
  if (v == nullptr)
    return std::nullopt;
  return to_utf8(std::wstring(v));
}

void set_env(const std::string &name, const std::string &value) {
  // The C runtime's copy, which Tcl's env reads, and the process's own block,
  // which children inherit: _wputenv_s sets both.
  errno_t err = _wputenv_s(from_utf8(name).c_str(), from_utf8(value).c_str());
  if (err != 0)
    throw std::system_error(err, std::generic_category(), cannot_set_env(name));
}

// ---- Folders --------------------------------------------------------------

Folder::Folder() {
  try {
    Handle h(open_for_attributes(system_path(".", "")));
    if (h)
      id_of(h.get(), id_);
  } catch (const std::system_error &) {
  }
}

Folder::Folder(const std::string &path) : path_(path) {
  if (path.empty())
    fail(ERROR_PATH_NOT_FOUND, cannot_list(""));
  const std::string what = cannot_list(path);
  // The folder the names are joined to, as they are: "C:" is the root of C.
  Handle h(
      open_for_attributes(without_end_separator(system_path(path, "", what))));
  if (!h)
    fail(GetLastError(), what);
  DWORD attributes = 0;
  if (!id_of(h.get(), id_, &attributes))
    fail(GetLastError(), what);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail(ERROR_DIRECTORY, what);
}

Folder::~Folder() = default;

void Folder::each_name(
    const std::function<void(std::string_view, Listed)> &take) const {
  const std::string shown = path_.empty() ? "." : path_;
  const std::string what = cannot_list(shown);
  const std::wstring pattern =
      system_path(path_.empty() ? "." : path_, "*", what);
  // The wide call: the narrow one turns names outside the code page into
  // question marks, which then name no file.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
      return; // an empty drive root has not even "." and ".."
    fail(err, what);
  }
  const std::unique_ptr<void, decltype(&FindClose)> closer(find, FindClose);
  do {
    const wchar_t *n = data.cFileName;
    if ((n[0] == L'.' && n[1] == 0) ||
        (n[0] == L'.' && n[1] == L'.' && n[2] == 0))
      continue;
    // The attributes found here are the entry's own, a link's included, not
    // what it leads to: the file test needs its calls anyway.
    take(to_utf8(std::wstring(n)), Listed::unknown);
  } while (FindNextFileW(find, &data));
  DWORD err = GetLastError();
  if (err != ERROR_NO_MORE_FILES)
    fail(err, what);
}

Entry Folder::examine(const std::string &name, Listed) const {
  Entry e;
  std::wstring path;
  try {
    path = system_path(path_, name);
  } catch (const std::system_error &) {
    return e;
  }
  DWORD own = GetFileAttributesW(path.c_str());
  if (own == INVALID_FILE_ATTRIBUTES)
    return e;
  e.link = (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  Handle h(open_for_attributes(path));
  if (!h)
    return e;
  DWORD attributes = 0;
  FileId id;
  // A device name (CON, NUL) opens the device: not a file on the disk.
  if (GetFileType(h.get()) != FILE_TYPE_DISK ||
      !id_of(h.get(), id, &attributes, &e.link_count))
    return e;
  e.regular = !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (e.regular)
    e.id = id;
  return e;
}

bool Folder::exists(const std::string &name) const {
  try {
    return GetFileAttributesW(system_path(path_, name).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
  } catch (const std::system_error &) {
    return false;
  }
}

bool Folder::is_link(const std::string &name) const {
  try {
    DWORD a = GetFileAttributesW(system_path(path_, name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  } catch (const std::system_error &) {
    return false;
  }
}

namespace {

// The text a symbolic link or junction holds, from its reparse point's data
// (REPARSE_DATA_BUFFER, whose header the user-mode headers lack): the name
// the link was made with, its print name, which is the relative text as
// written for a relative link. None for any other kind of reparse point.
std::optional<std::wstring> reparse_text(const unsigned char *data,
                                         size_t size) {
  const auto u16 = [&](size_t at) {
    std::uint16_t v;
    std::memcpy(&v, data + at, sizeof v);
    return static_cast<size_t>(v);
  };
  if (size < 16)
    return std::nullopt;
  std::uint32_t tag;
  std::memcpy(&tag, data, sizeof tag);
  size_t names; // where the names' buffer starts
  if (tag == IO_REPARSE_TAG_SYMLINK)
    names = 20; // after the flags
  else if (tag == IO_REPARSE_TAG_MOUNT_POINT)
    names = 16;
  else
    return std::nullopt;
  const auto name_at = [&](size_t offset,
                           size_t length) -> std::optional<std::wstring> {
    if (length % 2 != 0 || names + offset + length > size)
      return std::nullopt;
    std::wstring text(length / 2, L'\0');
    std::memcpy(text.data(), data + names + offset, length);
    return text;
  };
  std::optional<std::wstring> text = name_at(u16(12), u16(14)); // print name
  if (text && !text->empty())
    return text;
  // Some tools leave the print name empty: the substitute name then, without
  // the prefix of the object manager's namespace that an absolute one has.
  text = name_at(u16(8), u16(10));
  if (text && text->rfind(L"\\??\\", 0) == 0)
    text->erase(0, 4);
  return text && !text->empty() ? text : std::nullopt;
}

} // namespace

// Read from the link itself, opened without following it, so that the
// removal takes a chain of links among the copies in the order it does on
// POSIX: a link to a link goes before the link it leads through.
std::optional<std::string> Folder::link_text(const std::string &name) const {
  std::wstring path;
  try {
    path = system_path(path_, name);
  } catch (const std::system_error &) {
    return std::nullopt;
  }
  Handle h(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!h)
    return std::nullopt;
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  // Fails with ERROR_NOT_A_REPARSE_POINT for an entry that is no link.
  if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0,
                       data.data(), static_cast<DWORD>(data.size()), &got,
                       nullptr))
    return std::nullopt;
  const std::optional<std::wstring> text = reparse_text(data.data(), got);
  if (!text)
    return std::nullopt;
  return to_utf8(*text);
}

// Windows decides at the open itself (access lists, other handles' sharing
// modes), so the open is tried and the handle closed at once: opening a file
// on a disk has no side effect and cannot block.
bool Folder::can_read(const std::string &name) const {
  std::wstring path;
  try {
    path = system_path(path_, name);
  } catch (const std::system_error &) {
    return false;
  }
  Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, 0, nullptr));
  return static_cast<bool>(h);
}

bool Folder::read_only(const std::string &name) const {
  try {
    DWORD a = GetFileAttributesW(system_path(path_, name).c_str());
    return a != INVALID_FILE_ATTRIBUTES &&
           !(a & FILE_ATTRIBUTE_REPARSE_POINT) && (a & FILE_ATTRIBUTE_READONLY);
  } catch (const std::system_error &) {
    return false;
  }
}

void Folder::remove(const std::string &name) const {
  const std::string path = joined(path_, name);
  const std::string what = cannot_delete(path);
  const std::wstring wide = system_path(path_, name, what);
  // A read-only file fails here with "access denied", as it should.
  if (!DeleteFileW(wide.c_str()))
    fail(GetLastError(), what);
}

ReadFile Folder::open(const std::string &name) const {
  return ReadFile(*this, name);
}

// Opened for deletion and shared with no one else's deletion, the entry can be
// neither renamed nor replaced while it is looked at, and the deletion goes
// through this very handle: whatever carries the name by then is not touched.
Removal Folder::remove_checked(const std::string &name,
                               const std::function<bool(const Entry &)> &wanted,
                               std::string *) const {
  const std::string path = joined(path_, name);
  const std::string what = cannot_delete(path);
  const std::wstring wide = system_path(path_, name, what);
  Handle h(CreateFileW(
      wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return Removal::gone;
    fail(err, what);
  }
  FileId own;
  DWORD attributes = 0;
  if (!id_of(h.get(), own, &attributes))
    fail(GetLastError(), what);
  Entry e;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The link itself is held; what it leads to is looked up by name.
    e = examine(name);
    e.link = true;
  } else {
    e.regular = !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (e.regular)
      e.id = own;
  }
  if (!wanted(e))
    return Removal::kept;
  FILE_DISPOSITION_INFO dispose;
  dispose.DeleteFile = TRUE;
  // A read-only file fails here with "access denied", as it should.
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose,
                                  sizeof dispose))
    fail(GetLastError(), what);
  return Removal::removed;
}

// ---- Reading --------------------------------------------------------------

ReadFile::ReadFile(const Folder &folder, const std::string &name)
    : path_(joined(folder.path(), name)) {
  const std::wstring wide =
      system_path(folder.path(), name, cannot_open(path_));
  // Others may go on reading, writing and even deleting: a change is caught
  // by the identity, and a file we hold must not stop anyone's work.
  Handle h(CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    // Lacking handles or memory says nothing about the file at hand.
    if (err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NOT_ENOUGH_MEMORY ||
        err == ERROR_OUTOFMEMORY || err == ERROR_NO_SYSTEM_RESOURCES)
      throw OutOfResources(static_cast<int>(err), windows_category(),
                           cannot_open(path_));
    fail(err, cannot_open(path_));
  }
  DWORD attributes = 0;
  if (GetFileType(h.get()) != FILE_TYPE_DISK)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            not_regular(path_));
  if (!id_of(h.get(), id_, &attributes))
    fail(GetLastError(), cannot_examine(path_));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            not_regular(path_));
  file_ = std::move(h);
}

// Windows answers from the file system: no attribute cache to get past.
FileId ReadFile::state(Freshness) const {
  FileId id;
  if (!id_of(file_.get(), id))
    fail(GetLastError(), cannot_examine(path_));
  return id;
}

std::size_t ReadFile::read(void *buf, std::size_t size) {
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(file_.get(), buf, want, &got, nullptr))
    fail(GetLastError(), cannot_read(path_));
  return got;
}

void ReadFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN))
    fail(GetLastError(), cannot_read(path_));
}

// Windows cannot read only what its cache holds; the caller reads plainly.
long ReadFile::read_if_cached(void *buf, std::size_t size) {
  switch (cache_probe()) {
  case CacheProbe::system:
  case CacheProbe::refused:
    errno = EAGAIN;
    return -1;
  case CacheProbe::ends_early:
    return 0;
  case CacheProbe::short_reads:
    try {
      return static_cast<long>(read(buf, size < 7 ? size : 7));
    } catch (const std::system_error &) {
      errno = EIO;
      return -1;
    }
  }
  return -1;
}

// ---- Writing --------------------------------------------------------------

bool WriteFile::create_new(const std::string &path) {
  const std::wstring wide =
      system_path("", path, cannot_create(absolute_path(path)));
  // CREATE_NEW takes no entry that is there, a link included: nothing is
  // ever written through somebody else's name.
  Handle h(CreateFileW(
      wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      return false;
    fail(err, cannot_create(absolute_path(path)));
  }
  file_ = std::move(h);
  path_ = path;
  return true;
}

namespace {
// Writes everything to an open handle; false with the error in GetLastError.
bool write_handle(HANDLE h, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t left = data.size() - done;
    DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + done, want, &wrote, nullptr))
      return false;
    if (wrote == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += wrote;
  }
  return true;
}
} // namespace

namespace {

// Writes the content of `from` into a new file `wide_to`, with the
// modification time and attributes `info` gives; nothing of it is left on a
// failure, which throws naming `what`.
void write_new(const std::wstring &wide_to, ReadFile &from,
               const BY_HANDLE_FILE_INFORMATION &info, const std::string &what,
               bool &exists) {
  exists = false;
  Handle out(CreateFileW(wide_to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!out) {
    const DWORD err = GetLastError();
    exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    if (exists)
      return;
    fail(err, what);
  }
  const auto fail_written = [&](DWORD err) {
    out.close();
    DeleteFileW(wide_to.c_str());
    fail(err, what);
  };
  try {
    copy_from_start(from, [&](const std::string &bytes) {
      if (!write_handle(out.get(), bytes))
        fail(GetLastError(), what);
    });
  } catch (const std::system_error &e) {
    fail_written(static_cast<DWORD>(e.code().value()));
  }
  if (!SetFileTime(out.get(), nullptr, nullptr, &info.ftLastWriteTime) ||
      !FlushFileBuffers(out.get()))
    fail_written(GetLastError());
  if (!out.close())
    fail_written(GetLastError());
  const DWORD kept_attributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((info.dwFileAttributes & kept_attributes) &&
      !SetFileAttributesW(wide_to.c_str(),
                          info.dwFileAttributes & kept_attributes))
    fail_written(GetLastError());
}

} // namespace

// The file comes back through the handle still open on it, whose entry
// stays until that handle closes: it is written under a private name first
// and takes the name once the old entry is gone.
std::string Folder::restore(const std::string &name, ReadFile &from,
                            std::vector<std::string> *) const {
  const std::string shown_path = joined(path_, name);
  const std::string what = cannot_put_back(shown_path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(from.file_.get(), &info))
    fail(GetLastError(), what);
  std::string temp;
  std::wstring wide_temp;
  for (unsigned n = 0;; ++n) {
    temp = folder_part(name) +
           private_name(GetCurrentProcessId(), n, Private::restoring);
    wide_temp = system_path(path_, temp, what);
    bool exists = false;
    write_new(wide_temp, from, info, what, exists);
    if (!exists)
      break;
  }
  // The old entry goes with the last handle: only then is the name free.
  from = ReadFile();
  for (unsigned attempt = 0;; ++attempt) {
    const std::string to = restored_name(name, attempt);
    const std::wstring wide_to = system_path(path_, to, what);
    if (MoveFileExW(wide_temp.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH))
      return to;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      fail(err, what + ": it is whole in " + in_quotes(joined(path_, temp)));
  }
}

std::string Folder::restore_elsewhere(const std::string &elsewhere,
                                      const std::string &name, ReadFile &from,
                                      std::vector<std::string> *) const {
  const std::string what =
      cannot_put_back(joined(path_, name)) + " into " + in_quotes(elsewhere);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(from.file_.get(), &info))
    fail(GetLastError(), what);
  create_folders(elsewhere);
  const std::string base = name.substr(folder_part(name).size());
  // Created new under its final name, which never replaces a file.
  for (unsigned attempt = 0; attempt < 10000; ++attempt) {
    const std::string to = restored_name(base, attempt);
    bool exists = false;
    write_new(system_path(elsewhere, to, what), from, info, what, exists);
    if (!exists)
      return elsewhere + "/" + to;
  }
  fail(ERROR_FILE_EXISTS, what);
}

Entry Folder::look(const std::string &name) const { return examine(name); }

std::string temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1)
    return ".";
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/'))
    w.pop_back();
  return to_utf8(w);
}

// A removal here deletes through a handle and never moves a file aside, so
// it leaves nothing to put back.
std::vector<std::string> Folder::recover() const { return {}; }
std::vector<std::string> Folder::end_removals() const { return {}; }

// Closed here, at once: a deleted file's name goes only with its last handle.
void close_in_background(ReadFile) {}
void finish_background_closes() {}

void WriteFile::write(const std::string &data) {
  if (!write_handle(file_.get(), data))
    fail(GetLastError(), cannot_write(absolute_path(path_)));
}

void WriteFile::close() {
  if (!file_.close())
    fail(GetLastError(), cannot_close(absolute_path(path_)));
}

void replace_file(const std::string &from, const std::string &to) {
  const std::string what = cannot_move(absolute_path(from), absolute_path(to));
  const std::wstring wfrom = system_path("", from, what);
  const std::wstring wto = system_path("", to, what);
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail(GetLastError(), what);
}

bool path_exists(const std::string &path) {
  try {
    return GetFileAttributesW(system_path("", path).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
  } catch (const std::system_error &) {
    return false;
  }
}

void create_folders(const std::string &path) {
  const std::string what = cannot_create_folder(absolute_path(path));
  // Parents first, from the longest one that is missing; a root is there.
  std::vector<std::wstring> missing;
  std::wstring at = without_end_separator(system_path("", path, what));
  const size_t root = root_length(at);
  while (at.size() > root) {
    DWORD a = GetFileAttributesW(at.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        fail(ERROR_DIRECTORY, what);
      break;
    }
    missing.push_back(at);
    at = without_end_separator(at.substr(0, at.find_last_of(L'\\') + 1));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!CreateDirectoryW(it->c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      fail(GetLastError(), what);
}

std::string absolute_path(const std::string &path) {
  std::wstring wide;
  try {
    wide = from_utf8(path);
  } catch (const std::system_error &) {
    return path;
  }
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0)
    return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size())
    return path;
  out.resize(n);
  return to_utf8(out);
}

void write_all(int fd, const std::string &data) {
  // The handle itself: the descriptor's text mode would add CRs.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const std::string what = cannot_write_to(fd);
  if (h == INVALID_HANDLE_VALUE)
    fail(ERROR_INVALID_HANDLE, what);
  if (!write_handle(h, data))
    fail(GetLastError(), what);
}

void write_stderr(const std::string &data) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(2));
  if (h != INVALID_HANDLE_VALUE)
    write_handle(h, data);
}

// ---- Time -----------------------------------------------------------------

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(_time64(nullptr));
}

bool local_time(std::time_t t, std::tm &out) {
  return localtime_s(&out, &t) == 0;
}

// ---- Desktop --------------------------------------------------------------

void open_with_default_app(const std::string &path) {
  const std::wstring wide = from_utf8(path);
  // Shell extensions that the default action may run expect COM; a thread
  // that has it already keeps its own.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // No verb: the type's default action, which a double click runs. "open"
  // is another program where an editor has made its own verb the default.
  INT_PTR r = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) {
    // The shell answers "bad format" for any program it could not start;
    // why it could not is the system's error that it leaves behind.
    const DWORD why = GetLastError();
    if (r == ERROR_BAD_FORMAT && why != ERROR_SUCCESS &&
        why != ERROR_BAD_FORMAT)
      fail(why, cannot_open(path));
    throw std::system_error(static_cast<int>(r), shell_category(),
                            cannot_open(path));
  }
}

// ---- Machine --------------------------------------------------------------

namespace {

// The volume that holds `folder`, as \\?\Volume{...}\, when it is one of
// this machine's (a share is not) and has the serial number `serial`.
std::optional<std::wstring> volume_of(const std::string &folder,
                                      std::uint64_t serial) {
  std::wstring path;
  try {
    path = full_path(from_utf8(folder.empty() ? "." : folder));
  } catch (const std::system_error &) {
    return std::nullopt;
  }
  // The mount point is never longer than the path it is part of.
  std::wstring mount(path.size() + 2, L'\0');
  if (!GetVolumePathNameW(path.c_str(), mount.data(),
                          static_cast<DWORD>(mount.size())))
    return std::nullopt;
  mount.resize(std::wcslen(mount.c_str()));
  if (mount.empty() || mount.back() != L'\\')
    mount += L'\\';
  wchar_t volume[MAX_PATH];
  if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, MAX_PATH))
    return std::nullopt;
  DWORD volume_serial = 0;
  if (!GetVolumeInformationW(volume, nullptr, 0, &volume_serial, nullptr,
                             nullptr, nullptr, 0) ||
      volume_serial != serial)
    return std::nullopt;
  return std::wstring(volume);
}

// Whether the volume `volume` (\\?\Volume{...}\) sits on a disk that pays
// for seeks.
bool seek_penalty(std::wstring volume) {
  // The device is the volume's name without the trailing backslash.
  if (!volume.empty() && volume.back() == L'\\')
    volume.pop_back();
  Handle h(CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h)
    return false;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD got = 0;
  return DeviceIoControl(h.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query,
                         sizeof query, &penalty, sizeof penalty, &got,
                         nullptr) &&
         got >= sizeof penalty && penalty.IncursSeekPenalty != FALSE;
}

} // namespace

unsigned processors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ||
      process == 0)
    return 1;
  return static_cast<unsigned>(std::popcount(process));
}

// Only the folder's own volume is asked, and with the system's boxes off:
// going through every volume of the machine asked empty card readers and
// optical drives too, any of which could raise the box for a drive without
// a disk during a scan.
bool rotational_disk(const std::string &folder, std::uint64_t device) {
  static std::mutex mutex;
  static std::map<std::uint64_t, bool> known;
  std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = known.find(device); it != known.end())
    return it->second;
  const win::NoErrorBoxes quiet;
  const std::optional<std::wstring> volume = volume_of(folder, device);
  // A file on another volume than its folder's, through a link, or on a
  // share: nothing to ask, and nothing to keep for a later folder.
  if (!volume)
    return false;
  return known.emplace(device, seek_penalty(*volume)).first->second;
}

} // namespace platform
