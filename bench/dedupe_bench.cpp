// Times one press on 查重 (or 去重) in the real window, from the press to the
// completion box, and reports it with the process's peak memory as JSON.
#include "app/startup.h"
#include "app/window.h"
#include "platform/platform.h"
#include "tk/tcl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tk.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point box_shown;
bool box_seen = false;

// Closes the completion box as soon as it exists; the command's refreshes and
// the box's own wait both run timers, so polling catches it within a tick.
void poll_for_box(ClientData) {
  int exists = 0;
  Tcl_Obj *r = tk::call(app::interp, {tk::str("winfo"), tk::str("exists"),
                                      tk::str(".__tk__messagebox")})
                   .get();
  Tcl_GetBooleanFromObj(nullptr, r, &exists);
  if (exists && !box_seen) {
    box_shown = Clock::now();
    box_seen = true;
    tk::call(app::interp, {tk::str(".__tk__messagebox.ok"), tk::str("invoke")});
    return;
  }
  Tcl_CreateTimerHandler(1, poll_for_box, nullptr);
}

// The peak resident memory of this program's own image. getrusage's
// ru_maxrss would do on its own, but Linux carries it over an exec: started by
// a bigger process (the Python runner holding a million file names), it
// reported the runner's size instead of ours.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--remove]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const bool remove = argc > 2 && std::string(argv[2]) == "--remove";

  // Logs and the viewer stay out of the way: a scratch working directory and
  // an opener that does nothing.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "dedupe-bench-XXXXXX").string();
  const char *scratch = mkdtemp(tmpl.data());
  if (!scratch || chdir(scratch) != 0) {
    std::perror("scratch directory");
    return 2;
  }
  std::FILE *opener = std::fopen("xdg-open", "w");
  std::fputs("#!/bin/sh\nexit 0\n", opener);
  std::fclose(opener);
  chmod("xdg-open", 0755);
  setenv("PATH", (std::string(scratch) + ":" + std::getenv("PATH")).c_str(), 1);

  int report_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);

  try {
    // As the program itself starts, so that its threads' stacks and heaps
    // are the program's.
    platform::limit_thread_memory();
    app::start(argv[0]);
    // A person presses once the window is up, not in the same millisecond:
    // the window is serviced for a moment first, so that the timed press
    // does not pay for start-up's last drawing on the X server.
    const auto shown = Clock::now();
    while (Clock::now() - shown < std::chrono::milliseconds(300))
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
        usleep(2000);
    tk::set_var(app::interp, app::varF_1, tk::text(folder));
    Tcl_CreateTimerHandler(1, poll_for_box, nullptr);
    auto pressed = Clock::now();
    tk::call(app::interp,
             {tk::str(remove ? ".btn" : ".btn1"), tk::str("invoke")});
    if (!box_seen) {
      std::fprintf(stderr, "the completion box never appeared\n");
      return 1;
    }
    double seconds = std::chrono::duration<double>(box_shown - pressed).count();
    std::string json = "{\"seconds\": " + std::to_string(seconds) +
                       ", \"maxrss_kib\": " + std::to_string(peak_kib()) +
                       "}\n";
    if (write(report_fd, json.data(), json.size()) < 0)
      return 1;
  } catch (const std::exception &e) {
    app::report_error("dedupe_bench failed:", e);
    return 1;
  }
  std::string cleanup = std::string("rm -rf ") + scratch;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
