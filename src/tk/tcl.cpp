// Thin C++ layer over the Tcl object API.
#include "tk/tcl.h"

#include "base/utf8.h"

#include <vector>

namespace tk {

std::string Obj::str() const {
  // An Obj left empty by a move gives an empty string, since Tcl must not be handed a null object.
  if (!p_)
    return {};
  Tcl_Size len;
  const char *s = Tcl_GetStringFromObj(p_, &len);
  return std::string(s, static_cast<size_t>(len));
}

Obj str(std::string_view utf8) {
  return Obj(Tcl_NewStringObj(utf8.data(), static_cast<Tcl_Size>(utf8.size())));
}

Obj num(long long v) { return Obj(Tcl_NewWideIntObj(v)); }

Obj dbl(double v) { return Obj(Tcl_NewDoubleObj(v)); }

static Tcl_Encoding utf8_encoding() {
  // Looked up on first use and then shared by text() and utf8_bytes() for the life of the process.
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

Obj text(std::string_view bytes) {
  std::string clean = base::sanitize_utf8(bytes);
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), clean.data(),
                           static_cast<Tcl_Size>(clean.size()), &ds);
  // The new object copies the buffer, so the buffer can be freed before returning.
  Obj o(Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return o;
}

std::string utf8_bytes(Tcl_Interp *, const Obj &value) {
  Tcl_Size len;
  const char *s = Tcl_GetStringFromObj(value.get(), &len);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), s, len, &ds);
  // The length comes from Tcl because a NUL, two bytes (C0 80) inside Tcl, is a single 00 here and
  // would end a C string early.
  std::string out(Tcl_DStringValue(&ds),
                  static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

void throw_error(Tcl_Interp *interp) {
  std::string message = Tcl_GetStringResult(interp);
  const char *info = Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY);
  // Where errorInfo is not set, the message serves as the trace too.
  throw TclError(message, info ? info : message);
}

Obj call(Tcl_Interp *interp, std::initializer_list<Obj> words) {
  // These pointers are borrowed: `words` holds the references until the command returns.
  std::vector<Tcl_Obj *> objv;
  objv.reserve(words.size());
  for (const Obj &w : words)
    objv.push_back(w.get());
  if (Tcl_EvalObjv(interp, static_cast<Tcl_Size>(objv.size()), objv.data(),
                   TCL_EVAL_GLOBAL) != TCL_OK)
    throw_error(interp);
  // Taking a reference keeps the result alive when the next command resets the interpreter's.
  return Obj(Tcl_GetObjResult(interp));
}

void set_var(Tcl_Interp *interp, const char *name, const Obj &value) {
  // TCL_LEAVE_ERR_MSG leaves the reason in the interpreter's result, where throw_error() reads it.
  if (!Tcl_SetVar2Ex(interp, name, nullptr, value.get(),
                     TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
    throw_error(interp);
}

Obj get_var(Tcl_Interp *interp, const char *name) {
  Tcl_Obj *v =
      Tcl_GetVar2Ex(interp, name, nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!v)
    throw_error(interp);
  return Obj(v);
}

} // namespace tk
