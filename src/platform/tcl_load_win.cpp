// Tcl and Tk loaded on demand. dedupe.exe imports neither DLL: a missing or
// broken one would stop it in the system's loader, with the loader's dialog,
// before the program could report anything. Built with Tcl's and Tk's stub
// libraries, whose tables the loaded DLLs fill in.
#include "platform/tcl_load.h"

#include "platform/platform_win.h"

#include <stdexcept>
#include <system_error>
#include <tk.h>
#include <windows.h>

namespace platform {

namespace {

using FindExecutableProc = void (*)(const char *);
using CreateInterpProc = Tcl_Interp *(*)();
using InitProc = int (*)(Tcl_Interp *);

InitProc tk_init = nullptr;

// One DLL of the program folder, kept loaded for the life of the process.
class Library {
public:
  Library(const std::string &folder, const char *file)
      : path_(folder + "\\" + file) {
    const std::wstring wide = win::wide_of(path_);
    // The whole path: this file and no other of its name, wherever else the
    // system would look; what it imports is looked for in its folder first.
    module_ =
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
      const DWORD why = GetLastError(); // before the message's allocation
      throw std::system_error(static_cast<int>(why), win::error_category(),
                              "cannot load '" + path_ + "'");
    }
  }

  template <class Proc> Proc entry(const char *name) const {
    FARPROC p = GetProcAddress(module_, name);
    if (p == nullptr)
      throw std::runtime_error("'" + path_ + "' has no entry point " + name);
    // Through the generic function type, which any other may be cast from.
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(p));
  }

  const std::string &path() const { return path_; }

private:
  std::string path_;
  HMODULE module_ = nullptr;
};

// The system's own box for a library that cannot be loaded stays away while
// this lives; only this thread is concerned, and no program it starts later.
class NoErrorBoxes {
public:
  NoErrorBoxes() {
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_);
  }
  NoErrorBoxes(const NoErrorBoxes &) = delete;
  NoErrorBoxes &operator=(const NoErrorBoxes &) = delete;
  ~NoErrorBoxes() { SetThreadErrorMode(old_, nullptr); }

private:
  DWORD old_ = 0;
};

} // namespace

Tcl_Interp *create_tcl_interp(const std::string &program_folder,
                              const char *argv0) {
  FindExecutableProc find_executable;
  CreateInterpProc create_interp;
  std::string tcl_path;
  {
    NoErrorBoxes quiet;
    // Both, and every entry point, before either is used: a start-up that
    // cannot finish stops before Tcl has begun.
    const Library tcl(program_folder, "tcl86.dll");
    const Library tk(program_folder, "tk86.dll");
    find_executable = tcl.entry<FindExecutableProc>("Tcl_FindExecutable");
    create_interp = tcl.entry<CreateInterpProc>("Tcl_CreateInterp");
    tk_init = tk.entry<InitProc>("Tk_Init");
    tcl_path = tcl.path();
  }
  find_executable(argv0);
  Tcl_Interp *interp = create_interp();
  if (interp == nullptr || Tcl_InitStubs(interp, "8.6", 0) == nullptr)
    throw std::runtime_error("'" + tcl_path + "' is no Tcl 8.6");
  return interp;
}

int init_tk(Tcl_Interp *interp) {
  if (tk_init(interp) != TCL_OK)
    return TCL_ERROR;
  return Tk_InitStubs(interp, "8.6", 0) == nullptr ? TCL_ERROR : TCL_OK;
}

} // namespace platform
