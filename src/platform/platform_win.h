// Windows-only services of platform_win.cpp, for the other Windows files of
// this folder and for the Windows tests.
#pragma once

#include <string>
#include <system_error>

namespace platform::win {

// UTF-16 to UTF-8 and back, as every name crosses between the system and the
// core; a lone surrogate survives both ways. wide_of throws std::system_error
// for bytes no name can be, a NUL included.
std::string utf8_of(const std::wstring &wide);
std::wstring wide_of(const std::string &utf8);

// The system's boxes for a drive without a disk, a file it cannot open or a
// library it cannot load stay away while this lives; only this thread is
// concerned, and no program it starts later.
class NoErrorBoxes {
public:
  NoErrorBoxes();
  NoErrorBoxes(const NoErrorBoxes &) = delete;
  NoErrorBoxes &operator=(const NoErrorBoxes &) = delete;
  ~NoErrorBoxes();

private:
  unsigned long old_ = 0; // the thread's error mode before, a DWORD
};

// Windows error codes (GetLastError) with the system's own text.
const std::error_category &error_category();

} // namespace platform::win
