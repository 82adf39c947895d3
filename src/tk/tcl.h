// Thin C++ layer over the Tcl object API: owned references and calls that
// throw.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tcl.h>

#ifndef TCL_SIZE_MAX
// Tcl 8.6 counts lengths in int; 8.7 and 9 name the type.
typedef int Tcl_Size;
#endif

namespace tk {

// A Tcl error, carrying the interpreter's errorInfo as its trace.
class TclError : public std::runtime_error {
public:
  TclError(const std::string &message, std::string trace)
      : std::runtime_error(message), trace_(std::move(trace)) {}
  const std::string &trace() const { return trace_; }

private:
  std::string trace_;
};

// One counted reference to a Tcl_Obj.
class Obj {
public:
  Obj() = default;
  explicit Obj(Tcl_Obj *p) : p_(p) {
    if (p_)
      Tcl_IncrRefCount(p_);
  }
  Obj(const Obj &o) : Obj(o.p_) {}
  Obj(Obj &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Obj &operator=(Obj o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Obj() {
    if (p_)
      Tcl_DecrRefCount(p_);
  }
  Tcl_Obj *get() const { return p_; }
  std::string str() const;

private:
  Tcl_Obj *p_ = nullptr;
};

// Text that is already in Tcl's internal form (UTF-8 from a Tcl source).
Obj str(std::string_view utf8);
Obj num(long long v);
Obj dbl(double v);

// Converts real UTF-8 (4-byte sequences included) to a Tcl string; bytes that
// are not UTF-8 are shown as U+FFFD.
Obj text(std::string_view bytes);
// The UTF-8 bytes of a Tcl string value, as the file system wants them.
std::string utf8_bytes(Tcl_Interp *interp, const Obj &value);

// Calls a command with the given words, no script parsing involved.
Obj call(Tcl_Interp *interp, std::initializer_list<Obj> words);

void set_var(Tcl_Interp *interp, const char *name, const Obj &value);
Obj get_var(Tcl_Interp *interp, const char *name);

// Throws the interpreter's current error as a TclError.
[[noreturn]] void throw_error(Tcl_Interp *interp);

} // namespace tk
