// The two button commands, gluing scan, progress display and log together.
#include "scan/commands.h"

#include "scan/scan.h"

#include "app/window.h"
#include "platform/platform.h"
#include "report/logfile.h"
#include "report/progress.h"
#include "tk/tcl.h"

namespace scan {

namespace {

// Hands the scan's events on to the progress display; it keeps no state of its own, so one on the
// stack serves a single run.
class WindowProgress : public Observer {
public:
  void files_listed(size_t count) override { report::progress_start(count); }
  void file_started(const File &file) override {
    report::progress_file(file.path);
  }
  void file_finished(size_t, size_t) override {
    report::progress_advance(true);
  }
  void list_written() override { report::progress_stage(1); }
};

// Both commands take this same path; `remove` only decides whether the copies found are deleted
// once they are logged.
void run_command(const char *header, bool remove) {
  using tk::str;
  Tcl_Interp *interp = app::interp;
  const std::string folder =
      tk::utf8_bytes(interp, tk::get_var(interp, app::varF_1));

  WindowProgress progress;
  const Result result = run(folder, progress);

  std::vector<std::string> listD;
  listD.reserve(result.copies.size());
  for (const Copy &c : result.copies)
    listD.push_back(result.files[c.index].path);

  report::LogFile log;
  // Written before the deletion, so if this throws, no copy has been deleted yet.
  log.write(report::log_text(header, log.date(), listD));
  if (remove)
    delete_copies(result);
  log.close();
  report::progress_stage(2);

  // tk_messageBox returns only when the user has dismissed it, so the log opens after that.
  tk::call(interp, {str("tk_messageBox"), str("-title"), str("通知（Tips）"),
                    str("-message"), str("完成!"), str("-icon"), str("info"),
                    str("-type"), str("ok")});
  platform::open_with_default_app(log.absolute_path());
}

} // namespace

void inspect() { run_command("look", false); }

void delfile() { run_command("del", true); }

} // namespace scan
