// Tcl and Tk loaded on demand. dedupe.exe imports neither DLL: a missing or
// broken one would stop it in the system's loader, with the loader's dialog,
// before the program could report anything. Built with Tcl's and Tk's stub
// libraries, whose tables the loaded DLLs fill in.
#include "platform/tcl_load.h"

#include "platform/platform.h"
#include "platform/platform_win.h"

#include <optional>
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

// Sets the Tcl variable `name` to environment variable `variable` where that
// is set and not empty, and to `fallback` otherwise.
void pin_variable(Tcl_Interp *interp, const char *name, const char *variable,
                  const std::string &fallback) {
  const std::optional<std::string> given = get_env(variable);
  const std::string &value = given && !given->empty() ? *given : fallback;
  if (Tcl_SetVar2(interp, name, nullptr, value.c_str(),
                  TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr)
    throw std::runtime_error(std::string("cannot set ") + name + ": " +
                             Tcl_GetStringResult(interp));
}

// Takes the lib folder of the program folder's parent off auto_path and the
// module path, unless it is the script folder or the program folder itself.
constexpr const char *kForgetLibAbove = R"tcl(
apply {{} {
  set above [file normalize [file join \
      [file dirname [file dirname [info nameofexecutable]]] lib]]
  foreach own [list $::tcl_library [file dirname $::tcl_library]] {
    if {[file normalize $own] eq $above} return
  }
  set kept {}
  foreach d $::auto_path {
    if {[file normalize $d] ne $above} {lappend kept $d}
  }
  set ::auto_path $kept
  foreach d [::tcl::tm::path list] {
    if {[string first $above/ [file normalize $d]/] == 0} {
      ::tcl::tm::path remove $d
    }
  }
}}
)tcl";

} // namespace

Tcl_Interp *create_tcl_interp(const std::string &program_folder,
                              const char *argv0) {
  FindExecutableProc find_executable;
  CreateInterpProc create_interp;
  std::string tcl_path;
  {
    const win::NoErrorBoxes quiet;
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
  // The script folders, given: Tcl and Tk then look in these alone. Left to
  // search, Tcl would go on to folders beside and above the program's (its
  // parent's lib and library, a drive's root for a program one folder down),
  // and Tk to those and to every folder on the package path: places another
  // user may have created. These are what the start-up put in TCL_LIBRARY
  // and TK_LIBRARY, the program folder's or the user's own, and the program
  // folder's without them.
  pin_variable(interp, "tcl_library", "TCL_LIBRARY", program_folder + "\\tcl");
  pin_variable(interp, "tk_library", "TK_LIBRARY", program_folder + "\\tk");
  return interp;
}

int init_tk(Tcl_Interp *interp) {
  // init.tcl has put the lib folder of the program folder's parent on the
  // package and module paths: no folder of the program's, and every
  // pkgIndex.tcl below it would run at the first package asked for. Taken
  // off before Tk, whose scripts ask for packages; the rest, the user's own
  // TCLLIBPATH among them, stays.
  if (Tcl_EvalEx(interp, kForgetLibAbove, -1, TCL_EVAL_GLOBAL) != TCL_OK)
    return TCL_ERROR;
  if (tk_init(interp) != TCL_OK)
    return TCL_ERROR;
  return Tk_InitStubs(interp, "8.6", 0) == nullptr ? TCL_ERROR : TCL_OK;
}

} // namespace platform
