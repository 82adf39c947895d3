// The main window: its widgets, their places, and the error boundary of its
// buttons.
#include "app/window.h"

#include "app/commands.h"
#include "app/folder.h"
#include "app/progress.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "tk/tcl.h"

#include <cstdio>
#include <iostream>
#include <vector>

#ifndef DEDUPE_LABEL_NAME
#define DEDUPE_LABEL_NAME "dedupe 1.0.0.0"
#endif
#ifndef DEDUPE_LABEL_MANUAL
#define DEDUPE_LABEL_MANUAL "man dedupe"
#endif

namespace app {

Tcl_Interp *interp = nullptr;

using tk::call;
using tk::dbl;
using tk::num;
using tk::str;

std::string geometry_text(int screenWidth, int screenHeight, int width,
                          int height) {
  double left = (screenWidth - width) / 2.0;
  double top = (screenHeight - height) / 2.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%dx%d+%d+%d", width, height,
                static_cast<int>(left), static_cast<int>(top));
  return buf;
}

void report_error(const std::string &heading, const std::exception &error) {
  std::string text = heading + "\n";
  if (auto *tcl = dynamic_cast<const tk::TclError *>(&error))
    text += tcl->trace();
  else
    text += error.what();
  text += "\n";
  // A missing or closed standard error only loses the report.
  platform::write_stderr(base::sanitize_utf8(text));
}

namespace {

struct Command {
  std::string name;
  void (*fn)();
};

int call_command(ClientData data, Tcl_Interp *, int, Tcl_Obj *const[]) {
  const auto *cmd = static_cast<const Command *>(data);
  try {
    cmd->fn();
  } catch (const std::exception &e) {
    report_error("dedupe: command " + cmd->name + " failed:", e);
    // With no dialog, the status line is where the window tells of it.
    try {
      progress_failed(e.what());
    } catch (const std::exception &shown) {
      report_error("dedupe: the failure could not be shown:", shown);
    }
  }
  return TCL_OK;
}

// Errors of Tk's own callbacks (inside the chooser, say) go to standard
// error too, never to Tk's error dialog.
int background_error(ClientData, Tcl_Interp *ip, int objc,
                     Tcl_Obj *const objv[]) {
  std::string trace = objc > 1 ? Tcl_GetString(objv[1]) : "";
  if (objc > 2) {
    Tcl_Obj *info = nullptr;
    tk::Obj key = str("-errorinfo");
    if (Tcl_DictObjGet(ip, objv[2], key.get(), &info) == TCL_OK && info)
      trace = Tcl_GetString(info);
  }
  report_error("dedupe: background error:", tk::TclError(trace, trace));
  return TCL_OK;
}

void place(const char *w, std::initializer_list<tk::Obj> options) {
  std::vector<tk::Obj> words{str("place"), str(w)};
  words.insert(words.end(), options);
  std::vector<Tcl_Obj *> objv;
  for (auto &o : words)
    objv.push_back(o.get());
  if (Tcl_EvalObjv(interp, static_cast<Tcl_Size>(objv.size()), objv.data(),
                   TCL_EVAL_GLOBAL) != TCL_OK)
    tk::throw_error(interp);
}

void set_alpha() {
  call(interp,
       {str("wm"), str("attributes"), str(window), str("-alpha"), dbl(0.8)});
}

} // namespace

void define_command(const char *name, void (*fn)()) {
  auto *cmd = new Command{name, fn}; // lives as long as the interpreter
  Tcl_CreateObjCommand(interp, name, call_command, cmd,
                       [](ClientData d) { delete static_cast<Command *>(d); });
}

void build_main_window() {
  Tcl_CreateObjCommand(interp, "::dedupe::bgerror", background_error, nullptr,
                       nullptr);
  call(interp,
       {str("interp"), str("bgerror"), str(""), str("::dedupe::bgerror")});
  call(interp, {str("package"), str("require"), str("Tk")});
  // The layout is in pixels and the font in points: at the screen's own
  // density (192 dpi, say) the text would outgrow its places, so a point is
  // what it is at 96 dpi.
  call(interp, {str("tk"), str("scaling"), dbl(96.0 / 72.0)});
  // Tk's own dialogs (folder chooser, the box's button) speak the window's
  // language whatever the process locale.
  call(interp, {str("msgcat::mclocale"), str("zh_cn")});

  call(interp, {str("font"), str("create"), str(ft), str("-family"),
                str("SourceHanSansCN-Bold"), str("-size"), num(8)});
  call(interp, {str("wm"), str("title"), str(window), str("重复文件删除工具")});

  int screenWidth = 0, screenHeight = 0;
  Tcl_GetIntFromObj(
      interp,
      call(interp, {str("winfo"), str("screenwidth"), str(window)}).get(),
      &screenWidth);
  Tcl_GetIntFromObj(
      interp,
      call(interp, {str("winfo"), str("screenheight"), str(window)}).get(),
      &screenHeight);
  const int width = 500, height = 250;
  call(interp, {str("wm"), str("geometry"), str(window),
                str(geometry_text(screenWidth, screenHeight, width, height))});
  call(interp, {str("wm"), str("resizable"), str(window), num(0), num(0)});
  set_alpha();

  call(interp,
       {str("label"), str(".versionLabel"), str("-text"),
        str("版本：1.0.0.0\n" DEDUPE_LABEL_NAME "\n" DEDUPE_LABEL_MANUAL),
        str("-font"), str(ft)});
  place(".versionLabel", {str("-relx"), dbl(0.3), str("-rely"), dbl(0.75)});

  define_command("select_folder1", select_folder1);
  tk::set_var(interp, varF_1, str(""));

  call(interp, {str("label"), str(".lF_1"), str("-text"), str("选择整理路径："),
                str("-font"), str(ft)});
  place(".lF_1", {str("-relx"), dbl(0.05), str("-rely"), dbl(0.15)});
  call(interp,
       {str("entry"), str(".enF_1"), str("-textvariable"), str(varF_1)});
  place(".enF_1", {str("-relx"), dbl(0.23), str("-width"), num(270),
                   str("-rely"), dbl(0.15)});
  call(interp,
       {str("button"), str(".folderButton"), str("-text"), str("选择路径"),
        str("-command"), str("select_folder1"), str("-font"), str(ft)});
  place(".folderButton", {str("-relx"), dbl(0.78), str("-height"), num(25),
                          str("-width"), num(80), str("-rely"), dbl(0.15)});
  call(interp, {str("button"), str(".btn"), str("-text"), str("去重"),
                str("-font"), str(ft), str("-command"), str("delfile")});
  place(".btn", {str("-relx"), dbl(0.88), str("-rely"), dbl(0.8)});
  call(interp, {str("button"), str(".btn1"), str("-text"), str("查重"),
                str("-font"), str(ft), str("-command"), str("inspect")});
  place(".btn1", {str("-relx"), dbl(0.78), str("-rely"), dbl(0.8)});

  call(interp, {str("ttk::progressbar"), str(progressbarTwo)});
  place(progressbarTwo, {str("-relx"), dbl(0.05), str("-width"), num(450),
                         str("-height"), num(7), str("-rely"), dbl(0.65)});
  call(interp, {str("ttk::progressbar"), str(progressbarOne)});
  place(progressbarOne, {str("-relx"), dbl(0.05), str("-width"), num(450),
                         str("-height"), num(7), str("-rely"), dbl(0.55)});

  define_command("delfile", delfile);
  define_command("inspect", inspect);

  // Tk on X11 drops an -alpha asked for before the window's first map, so
  // map it now and ask again; the event loop starts right after this.
  call(interp, {str("update"), str("idletasks")});
  set_alpha();
}

} // namespace app
