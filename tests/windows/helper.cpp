// The Windows side of the wine tests: asks the system what the program should
// have seen (listing order, short names, its window), makes a file read-only
// as Windows has it, starts the program without standard handles or with a
// drive's current folder, and stands in for the text viewer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const std::wstring &w) {
  if (w.empty())
    return {};
  // Lone surrogates become U+FFFD here: the helper only reports.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                      s.data(), n, nullptr, nullptr);
  return s;
}

void out(const std::string &text) {
  DWORD wrote;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
            static_cast<DWORD>(text.size()), &wrote, nullptr);
}

int fail(const char *what) {
  std::fprintf(stderr, "helper: %s failed: error %lu\n", what, GetLastError());
  return 1;
}

// Names in the order FindFirstFileW gives them, one per line.
int list(const wchar_t *folder) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((std::wstring(folder) + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE)
    return fail("FindFirstFileW");
  std::string text;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..")
      text += utf8(name) + "\n";
  } while (FindNextFileW(h, &data));
  FindClose(h);
  out(text);
  return 0;
}

int short_name(const wchar_t *path) {
  wchar_t buf[32768];
  DWORD n = GetShortPathNameW(path, buf, 32768);
  if (n == 0 || n >= 32768)
    return fail("GetShortPathNameW");
  out(utf8(std::wstring(buf, n)) + "\n");
  return 0;
}

// The top-level window with this title: the place of its frame and of its
// inside on the screen, and the inside's size.
int window(const wchar_t *title) {
  HWND w = FindWindowW(nullptr, title);
  if (w == nullptr)
    return fail("FindWindowW");
  RECT frame, inside;
  POINT origin{0, 0};
  if (!GetWindowRect(w, &frame) || !GetClientRect(w, &inside) ||
      !ClientToScreen(w, &origin))
    return fail("GetWindowRect");
  std::string text;
  for (long v : {frame.left, frame.top, origin.x, origin.y,
                 inside.right - inside.left, inside.bottom - inside.top})
    text.append(std::to_string(v)).append(" ");
  text.back() = '\n';
  out(text);
  return 0;
}

// The file and product version of a program's version record.
int version(const wchar_t *path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::string data(size, '\0');
  VS_FIXEDFILEINFO *info = nullptr;
  UINT len = 0;
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&info),
                      &len) ||
      len < sizeof *info)
    return fail("GetFileVersionInfoW");
  auto dotted = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
  };
  out(dotted(info->dwFileVersionMS, info->dwFileVersionLS) + " " +
      dotted(info->dwProductVersionMS, info->dwProductVersionLS) + "\n");
  return 0;
}

int read_only(const wchar_t *path) {
  DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(path, a | FILE_ATTRIBUTE_READONLY))
    return fail("SetFileAttributesW");
  return 0;
}

// The arguments, each in quotes, as CreateProcessW takes them.
std::wstring command_line(int argc, wchar_t **argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0)
      line += L' ';
    line.append(L"\"").append(argv[i]).append(L"\"");
  }
  return line;
}

// Waits for a started program and gives its exit code.
int exit_code_of(const PROCESS_INFORMATION &pi) {
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

// Starts a program with no standard handles at all, as a shortcut or the
// Explorer starts a GUI program, and passes its exit code on.
int bare(int argc, wchar_t **argv) {
  std::wstring line = command_line(argc, argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return fail("CreateProcessW");
  return exit_code_of(pi);
}

// Starts a program with one more variable in its environment, standard
// handles passed on, and passes its exit code on. A name such as "=C:" sets
// drive C's current folder, which no Unix environment can carry.
int with_env(const wchar_t *name, const wchar_t *value, int argc,
             wchar_t **argv) {
  if (!SetEnvironmentVariableW(name, value))
    return fail("SetEnvironmentVariableW");
  std::wstring line = command_line(argc, argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &si, &pi))
    return fail("CreateProcessW");
  return exit_code_of(pi);
}

// The viewer: appends what it was asked to open and the library location it
// inherited to the file named by DEDUPE_OPEN_RECORD, in one write.
int record_open(int argc, wchar_t **argv) {
  const wchar_t *record = _wgetenv(L"DEDUPE_OPEN_RECORD");
  if (record == nullptr)
    return 2;
  std::string block;
  for (int i = 0; i < argc; ++i)
    block.append("arg=").append(utf8(argv[i])).append("\n");
  for (const wchar_t *name : {L"TCL_LIBRARY", L"TK_LIBRARY"}) {
    const wchar_t *v = _wgetenv(name);
    block += utf8(name);
    if (v) {
      block += '=';
      block += utf8(v);
    } else {
      block += " unset";
    }
    block += '\n';
  }
  block += "end of call\n";
  HANDLE h = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail("CreateFileW");
  DWORD wrote;
  WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr);
  CloseHandle(h);
  return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2)
    return 2;
  const std::wstring cmd = argv[1];
  if (cmd == L"list" && argc == 3)
    return list(argv[2]);
  if (cmd == L"short" && argc == 3)
    return short_name(argv[2]);
  if (cmd == L"window" && argc == 3)
    return window(argv[2]);
  if (cmd == L"version" && argc == 3)
    return version(argv[2]);
  if (cmd == L"readonly" && argc == 3)
    return read_only(argv[2]);
  if (cmd == L"bare" && argc >= 3)
    return bare(argc - 2, argv + 2);
  if (cmd == L"env" && argc >= 5)
    return with_env(argv[2], argv[3], argc - 4, argv + 4);
  if (cmd == L"open")
    return record_open(argc - 2, argv + 2);
  std::fprintf(stderr, "helper: unknown command\n");
  return 2;
}
