// The progress display: two bars and one status label in the main window.
#include "app/progress.h"

#include "app/window.h"
#include "base/utf8.h"
#include "tk/tcl.h"

#include <optional>
#include <tk.h>
#include <vector>

namespace app {

using tk::call;
using tk::num;
using tk::str;

namespace {

constexpr const char *kStatusLabel = ".status";
constexpr const char *str0 = "str0";
constexpr int kStatusWidth = 450;

// The status a shown failure covers; empty while no failure is shown.
std::optional<std::string> covered;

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
                str("-rely"), tk::dbl(0.4), str("-width"), num(kStatusWidth)});
}

int pixels(const tk::Obj &distance) {
  int px = 0;
  tk::Obj answer =
      call(interp, {str("winfo"), str("pixels"), str(kStatusLabel), distance});
  if (Tcl_GetIntFromObj(interp, answer.get(), &px) != TCL_OK)
    tk::throw_error(interp);
  return px;
}

// The whole message on one line, its control characters shown as bytes
// that are not UTF-8 are: a line break inside a quoted path would otherwise
// cut off the reason that follows it.
std::string one_line(const std::string &message) {
  std::string text = base::sanitize_utf8(message);
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += c;
  return out;
}

// The label only clips what it cannot hold, from both ends: an over-long
// reason (a deep path) keeps its start and its end, the cause, around "...".
tk::Obj fitted(const std::string &text) {
  const auto wide = [](const tk::Obj &candidate) {
    int px = 0;
    tk::Obj answer =
        call(interp, {str("font"), str("measure"), str(ft), str("-displayof"),
                      str(kStatusLabel), candidate});
    if (Tcl_GetIntFromObj(interp, answer.get(), &px) != TCL_OK)
      tk::throw_error(interp);
    return px;
  };
  const auto option = [](const char *name) {
    return pixels(call(interp, {str(kStatusLabel), str("cget"), str(name)}));
  };
  const int room =
      kStatusWidth - 2 * (option("-borderwidth") + option("-padx") +
                          option("-highlightthickness"));
  tk::Obj whole = tk::text(text);
  if (text.empty() || wide(whole) <= room)
    return whole;
  // Byte offset of each character, and of the end.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
      at.push_back(i);
  const size_t chars = at.size();
  at.push_back(text.size());
  // `keep` of the characters, the first half from the start and the rest
  // from the end: the more are kept, the wider.
  const auto shortened = [&](size_t keep) {
    const size_t head = (keep + 1) / 2, tail = keep / 2;
    return tk::text(text.substr(0, at[head]) + "..." +
                    text.substr(at[chars - tail]));
  };
  size_t lo = 0, hi = chars - 1; // the widest that fits lies in [lo, hi]
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (wide(shortened(mid)) <= room)
      lo = mid;
    else
      hi = mid - 1;
  }
  return shortened(lo);
}

} // namespace

void prepare_progress() {
  // The status shows a path in the window's font, whose letters Xft
  // renders and hands to the X server at their first use, when the text is
  // first measured: the window's own texts have few of them, so the first
  // refresh of a process paid for most. Measuring them now readies them the
  // same way, without drawing anything.
  std::string printable;
  for (char c = 0x20; c < 0x7F; ++c)
    printable += c;
  call(interp, {str("font"), str("measure"), str(ft), str("-displayof"),
                str(window), str(printable)});
}

void progress_start(size_t count) {
  if (covered) {
    tk::set_var(interp, str0, str(*covered));
    covered.reset();
  }
  configure(progressbarTwo, "-maximum", num(2));
  configure(progressbarTwo, "-value", num(0));
  configure(progressbarOne, "-maximum", num(static_cast<long long>(count)));
  configure(progressbarOne, "-value", num(0));
}

void progress_file(const std::string &path) {
  tk::Obj text = tk::text("loading..\n" + path);
  covered.reset();
  tk::set_var(interp, str0, text);
  ensure_status_label();
}

void progress_advance(size_t files, Refresh refresh) {
  tk::Obj value =
      call(interp, {str(progressbarOne), str("cget"), str("-value")});
  double done = 0;
  if (Tcl_GetDoubleFromObj(interp, value.get(), &done) != TCL_OK)
    tk::throw_error(interp);
  configure(progressbarOne, "-value",
            tk::dbl(done + static_cast<double>(files)));
  if (refresh == Refresh::now)
    call(interp, {str("update")});
}

void progress_done() {
  covered.reset();
  tk::set_var(interp, str0, str("run"));
}

bool refresh_due(size_t position, size_t count,
                 std::chrono::steady_clock::duration since) {
  return position == 0 || position + 1 == count ||
         since >= std::chrono::milliseconds(15);
}

void progress_stage(int stage) {
  configure(progressbarTwo, "-value", num(stage));
}

void progress_failed(const std::string &reason) {
  if (Tk_MainWindow(interp) == nullptr)
    return;
  if (!covered) {
    Tcl_Obj *now = Tcl_GetVar2Ex(interp, str0, nullptr, TCL_GLOBAL_ONLY);
    covered = now ? tk::Obj(now).str() : std::string();
  }
  ensure_status_label();
  tk::set_var(interp, str0, fitted(one_line(reason)));
}

} // namespace app
