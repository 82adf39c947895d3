// The progress display: two bars and one status label in the main window.
#include "app/progress.h"

#include "app/window.h"
#include "tk/tcl.h"

namespace app {

using tk::call;
using tk::num;
using tk::str;

namespace {

constexpr const char *kStatusLabel = ".status";
constexpr const char *str0 = "str0";

void configure(const char *bar, const char *option, const tk::Obj &value) {
  call(interp, {str(bar), str("configure"), str(option), value});
}

// One status label serves every file of every run; a label per file would
// make each refresh slower than the last and never give its memory back.
void ensure_status_label() {
  int exists = 0;
  tk::Obj answer =
      call(interp, {str("winfo"), str("exists"), str(kStatusLabel)});
  if (Tcl_GetBooleanFromObj(interp, answer.get(), &exists) != TCL_OK)
    tk::throw_error(interp);
  if (exists)
    return;
  call(interp, {str("label"), str(kStatusLabel), str("-textvariable"),
                str(str0), str("-font"), str(ft)});
  call(interp, {str("place"), str(kStatusLabel), str("-relx"), tk::dbl(0.05),
                str("-rely"), tk::dbl(0.4), str("-width"), num(450)});
}

} // namespace

void progress_start(size_t count) {
  configure(progressbarTwo, "-maximum", num(2));
  configure(progressbarTwo, "-value", num(0));
  configure(progressbarOne, "-maximum", num(static_cast<long long>(count)));
  configure(progressbarOne, "-value", num(0));
}

void progress_file(const std::string &path) {
  tk::Obj text = tk::text("loading..\n" + path);
  tk::set_var(interp, str0, text);
  ensure_status_label();
}

void progress_advance(size_t files, bool refresh) {
  tk::Obj value =
      call(interp, {str(progressbarOne), str("cget"), str("-value")});
  double done = 0;
  if (Tcl_GetDoubleFromObj(interp, value.get(), &done) != TCL_OK)
    tk::throw_error(interp);
  configure(progressbarOne, "-value",
            tk::dbl(done + static_cast<double>(files)));
  if (refresh)
    call(interp, {str("update")});
}

void progress_done() { tk::set_var(interp, str0, str("run")); }

bool refresh_due(size_t position, size_t count,
                 std::chrono::steady_clock::duration since) {
  return position == 0 || position + 1 == count ||
         since >= std::chrono::milliseconds(15);
}

void progress_stage(int stage) {
  configure(progressbarTwo, "-value", num(stage));
}

} // namespace app
