// The two button commands, gluing scan, progress display and log together.
#include "app/commands.h"

#include "scan/remove.h"
#include "scan/scan.h"

#include "app/progress.h"
#include "app/window.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "report/logfile.h"
#include "tk/tcl.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tk.h>

namespace app {

namespace {

// Drives the display from the scan. The window is refreshed after the first
// file, after the last, and in between only once 15 ms have passed since the
// previous refresh: a refresh costs a fixed fraction of a millisecond, which
// over 100,000 small files would outweigh the work itself. Nothing is drawn
// between refreshes, so the status and the count are brought up to date just
// before each one, and once while the scan waits long for one file: a big
// file takes seconds, and a window showing nothing new for that long looks
// hung.
//
// A reader stuck in a read that never returns (a hung network or FUSE file)
// would keep the process alive after its window was closed, since a run
// cannot end before its readers do. So once the window is gone, the process
// ends a moment later at the latest, with the report that the run's end
// would have given.
//
// What a run must still do before such an end (a removal: bring its log up
// to date), set while it runs.
std::mutex last_words_mutex;
std::function<void()> last_words;

void end_soon(const char *command) {
  static std::once_flag once;
  std::call_once(once, [command] {
    try {
      std::thread([command] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
          const std::lock_guard<std::mutex> lock(last_words_mutex);
          if (last_words)
            last_words();
        }
        report_error(std::string("dedupe: command ") + command + " failed:",
                     std::runtime_error("the main window was closed while a "
                                        "file was being read"));
        platform::exit_now(0);
      }).detach();
    } catch (const std::system_error &) {
    }
  });
}

class WindowProgress : public scan::Observer {
public:
  explicit WindowProgress(const char *command) : command_(command) {}
  void files_listed(size_t count) override {
    progress_start(count);
    count_ = count;
    started_.reset();
  }
  // A file after the first starts as the one before it finishes, which read
  // the clock: one reading a file, not two, over 10,000 names about 0.35 ms.
  void file_started(const scan::File &file) override {
    current_ = &file;
    if (!started_)
      started_ = Clock::now();
    in_file_ = true;
    shown_ = false;
  }
  void file_finished(size_t position, size_t count) override {
    in_file_ = false;
    ++uncounted_;
    const auto now = Clock::now();
    started_ = now;
    if (!refresh_due(position, count, now - last_refresh_))
      return;
    progress_file(current_->path());
    progress_advance(uncounted_, Refresh::now);
    uncounted_ = 0;
    last_refresh_ = Clock::now();
    started_ = last_refresh_;
  }
  void list_written() override {
    if (count_ > 0)
      progress_done();
    progress_stage(1);
  }
  // Between refreshes, while the scan waits for a listing, a long file or the
  // search, the window is still serviced: it redraws what it shows and
  // honours a close. False once the main window is gone.
  bool service() override {
    if (Tk_MainWindow(interp) != nullptr) {
      show_long_file();
      while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
      }
    }
    if (Tk_MainWindow(interp) != nullptr)
      return true;
    end_soon(command_);
    return false;
  }

private:
  const char *command_;
  using Clock = std::chrono::steady_clock;
  // Longer than a small file ever takes, short enough to be seen at once.
  static constexpr std::chrono::milliseconds kLongFile{150};

  // The file waited for, and the files done before it; the servicing that
  // follows draws them.
  void show_long_file() {
    if (!in_file_ || shown_ || Clock::now() - *started_ < kLongFile)
      return;
    shown_ = true;
    progress_file(current_->path());
    progress_advance(uncounted_, Refresh::later);
    uncounted_ = 0;
  }

  const scan::File *current_ = nullptr;
  std::optional<Clock::time_point> started_;
  bool in_file_ = false, shown_ = false;
  size_t uncounted_ = 0;
  size_t count_ = 0;
  Clock::time_point last_refresh_{};
};

// What a run does with the copies it finds.
enum class Copies { report, remove };

void run_scan_command(const char *command, const char *header, Copies copies) {
  using tk::str;
  const std::string folder =
      tk::utf8_bytes(interp, tk::get_var(interp, varF_1));

  WindowProgress progress(command);
  scan::Result result = scan::run(folder, progress);
  // The copies are found: the fingerprints, 29 bytes a file, would only
  // stand beside the log's paths at their peak.
  result.fingerprints = {};

  std::vector<std::string> listD;
  listD.reserve(result.copies.size());
  for (const scan::Copy &c : result.copies)
    listD.push_back(result.files[c.index].path());

  report::LogFile log;
  log.write(report::log_text(header, log.date(), listD));
  if (copies == Copies::remove) {
    // The log was written before the first deletion, so that a run cut
    // short still leaves its plan on record. What the user reads there
    // afterwards must be what went: where the pass kept a copy or stopped,
    // the log is replaced by one that names exactly the files deleted.
    std::mutex gone_mutex;
    std::vector<size_t> deleted;
    // Under the lock also for the log: a process ending in a hurry may
    // record from another thread.
    const auto record = [&] {
      const std::lock_guard<std::mutex> lock(gone_mutex);
      if (deleted.size() == listD.size())
        return;
      log.replace(report::record_text(header, log.date(),
                                      report::deleted_paths(listD, deleted)));
    };
    const auto record_or_say = [&] {
      try {
        record();
      } catch (const std::exception &e) {
        report_error("dedupe: the log could not be brought up to date:", e);
      }
    };
    // The pass runs while the window is serviced, so that a close stops it:
    // no copy starts after it, and the log says what went.
    scan::PassControl control;
    control.service = [&] { return progress.service(); };
    control.gone = [&](size_t i) {
      const std::lock_guard<std::mutex> lock(gone_mutex);
      deleted.push_back(i);
    };
    control.elsewhere = {"log", platform::temp_folder()};
    {
      const std::lock_guard<std::mutex> lock(last_words_mutex);
      last_words = [&] {
        scan::stop_deletions();
        record_or_say();
        if (result.folder)
          for (const std::string &line : result.folder->end_removals())
            platform::write_stderr("dedupe: " + base::sanitize_utf8(line) +
                                   "\n");
      };
    }
    struct Forget {
      ~Forget() {
        const std::lock_guard<std::mutex> lock(last_words_mutex);
        last_words = nullptr;
      }
    } forget;
    try {
      scan::delete_copies(result, nullptr, control);
    } catch (const std::exception &) {
      record_or_say();
      throw;
    }
    record();
  }
  log.close();
  // Closed during the run: no box can be shown, and no error is one.
  if (Tk_MainWindow(interp) == nullptr)
    return;
  progress_stage(2);

  tk::call(interp, {str("tk_messageBox"), str("-title"), str("通知（Tips）"),
                    str("-message"), str("完成!"), str("-icon"), str("info"),
                    str("-type"), str("ok")});
  platform::open_with_default_app(log.absolute_path());
}

} // namespace

void prepare_completion_box() {
  using tk::str;
  // On X11 the box is Tk's own script, its text in the bold caption font and
  // its button's in the default one, neither used by the window: the first
  // box of a process loaded the script, the helper it parses its options
  // with, and both fonts' Chinese faces on the spot, a third of its time on
  // two cores. Elsewhere the box is the system's. The script is asked for by
  // its own procedure's name: tk_messageBox is defined from the start, so
  // asking for that one loaded nothing.
  if (tk::call(interp, {str("tk"), str("windowingsystem")}).str() != "x11")
    return;
  tk::call(interp, {str("auto_load"), str("::tk::MessageBox")});
  tk::call(interp, {str("auto_load"), str("tclParseConfigSpec")});
  // Tcl compiles a procedure to bytecode at its first call, before it looks
  // at the arguments: compiling the box's procedures took half of a first
  // box's CPU time on two cores. Each is called now in a way that fails
  // before any of its work: an option without its value, which the box's
  // option parser refuses at once, or a wrong number of arguments. The two
  // that only look up texts are called as the box calls them. The names are
  // what Tk 8.6 runs until its box waits for a button; a name another Tk
  // lacks fails like the others.
  const auto ready = [](std::initializer_list<tk::Obj> words) {
    try {
      tk::call(interp, words);
    } catch (const tk::TclError &) {
    }
  };
  ready({str("tk_messageBox"), str("-message")});
  ready({str("::tk::mc"), str("&OK")});
  ready({str("::tk::UnderlineAmpersand"), str("&OK")});
  ready({str("::tk::AmpWidget")});
  ready({str("::tk::PlaceWindow")});
  ready({str("::tk::SetFocusGrab")});
  ready({str("::tk::RestoreFocusGrab")});
  ready({str("::ttk::ThemeChanged"), str("now")});
  const char *probe = ".completionBoxProbe";
  // The box says it is a dialog to the window manager, in properties whose
  // names Tk asks the X server for at their first use, one round trip each:
  // asked now, of a window withdrawn before it could be shown.
  tk::call(interp, {str("toplevel"), str(probe), str("-class"), str("Dialog")});
  tk::call(interp, {str("wm"), str("withdraw"), str(probe)});
  tk::call(interp, {str("wm"), str("attributes"), str(probe), str("-type"),
                    str("dialog")});
  tk::call(interp, {str("destroy"), str(probe)});
  tk::call(interp, {str("ttk::label"), str(probe), str("-text"), str("完成!"),
                    str("-font"), str("TkCaptionFont")});
  tk::call(interp, {str("destroy"), str(probe)});
  tk::call(interp, {str("ttk::button"), str(probe), str("-text"), str("确定")});
  tk::call(interp, {str("destroy"), str(probe)});
  // Tk readies the drawing of photo images for the first one shown and lets
  // it go with the last, which every box paid anew: the box's icon held for
  // the process's life keeps it ready.
  if (Tk_Window main = Tk_MainWindow(interp))
    Tk_GetImage(
        interp, main, "::tk::icons::information",
        [](ClientData, int, int, int, int, int, int) {}, nullptr);
}

void inspect() { run_scan_command("inspect", "look", Copies::report); }

void delfile() { run_scan_command("delfile", "del", Copies::remove); }

} // namespace app
