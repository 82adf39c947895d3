// The built program as a process: started without a shell, driven with the
// pointer and the keyboard through a real X server, closed as a user closes
// it, and judged by its exit status, its streams, its files and the viewer it
// starts.
#include "support/process.h"
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DEDUPE_EXE
#error "DEDUPE_EXE must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Child;
using support::Clock;
using support::EnvChanges;
using support::XConnection;
using support::XWindow;

const std::string kTitle = "重复文件删除工具";
const std::string kBoxTitle = "通知（Tips）";
// No run of the program may take longer than this.
constexpr auto kLimit = 20s;

// Places inside the main window, from its fixed layout: a point well inside
// the path entry and inside each natural-size button.
struct Point {
  int x, y;
};
constexpr Point kEntry{115 + 15, 37 + 8};
constexpr Point kRemoveButton{440 + 15, 200 + 12};
constexpr Point kCheckButton{390 + 15, 200 + 12};

bool display_in_use(int n) {
  return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
         fs::exists("/tmp/.X" + std::to_string(n) + "-lock");
}

int free_display_number(int from) {
  for (int n = from; n < from + 1000; ++n)
    if (!display_in_use(n))
      return n;
  throw std::runtime_error("no free X display number");
}

// The X server of the whole run: the one in DISPLAY, or a private Xvfb when
// none is given, so that the tests also run alone.
class DisplayEnvironment : public testing::Environment {
public:
  void SetUp() override {
    const char *given = std::getenv("DISPLAY");
    if (given && *given)
      return;
    // Another starter may take the same number in the meantime; its server
    // then wins and ours ends at once, and the next number is tried.
    for (int attempt = 0, n = 70; attempt < 20; ++attempt, ++n) {
      n = free_display_number(n);
      const std::string name = ":" + std::to_string(n);
      support::SpawnOptions options;
      options.argv = {"Xvfb",        name,        "-screen", "0",
                      "1366x768x24", "-nolisten", "tcp",     "-ac"};
      options.stdout_file = "/dev/null";
      options.stderr_file = "/dev/null";
      auto xvfb = std::make_unique<Child>(options);
      bool up = support::poll_until(Clock::now() + 10s, [&] {
        if (!xvfb->running())
          return true;
        try {
          XConnection probe(name);
          return true;
        } catch (const std::exception &) {
          return false;
        }
      });
      if (up && xvfb->running()) {
        xvfb_ = std::move(xvfb);
        setenv("DISPLAY", name.c_str(), 1);
        return;
      }
    }
    throw std::runtime_error("cannot start Xvfb");
  }

  void TearDown() override {
    if (xvfb_) {
      kill(xvfb_->pid(), SIGTERM);
      xvfb_->wait_until(Clock::now() + 5s);
      xvfb_.reset();
    }
  }

private:
  std::unique_ptr<Child> xvfb_;
};

[[maybe_unused]] testing::Environment *const display_environment =
    testing::AddGlobalTestEnvironment(new DisplayEnvironment);

std::string display_name() {
  const char *d = std::getenv("DISPLAY");
  return d ? d : "";
}

fs::path program_folder() { return fs::canonical(DEDUPE_EXE).parent_path(); }

// Regular files directly inside the folder, in the order the system lists
// them, as the program forms their paths.
std::vector<std::string> listed_paths(const fs::path &folder) {
  std::vector<std::string> paths;
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    throw std::runtime_error("cannot list " + folder.string());
  while (dirent *e = readdir(dir)) {
    std::string path = folder.string() + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      paths.push_back(path);
  }
  closedir(dir);
  return paths;
}

std::string local_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

testing::AssertionResult exited_with(std::optional<int> status, int code) {
  if (!status)
    return testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << support::describe_status(*status) << ", not exit status " << code;
}

// What one start of the viewer was given and saw.
struct ViewerCall {
  std::vector<std::string> args;
  std::optional<std::string> tcl_library, tk_library;
};

constexpr const char *kEndOfCall = "end of call";

std::vector<ViewerCall> parse_viewer_calls(const std::string &text) {
  std::vector<ViewerCall> calls;
  ViewerCall call;
  for (const std::string &line : lines_of(text)) {
    auto value = [&](const std::string &prefix) -> std::optional<std::string> {
      if (line.rfind(prefix, 0) == 0)
        return line.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("arg="))
      call.args.push_back(*v);
    else if (auto v = value("TCL_LIBRARY="))
      call.tcl_library = *v;
    else if (auto v = value("TK_LIBRARY="))
      call.tk_library = *v;
    else if (line == kEndOfCall) {
      calls.push_back(call);
      call = {};
    }
  }
  return calls;
}

// Where the program's standard output goes.
struct Stdout {
  enum Kind { File, Closed, Descriptor } kind = File;
  int fd = -1;
};

class ProcessTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(display_name().empty());
    x_ = std::make_unique<XConnection>(display_name());
    fs::create_directories(cwd_);
    fs::create_directories(bin_);
    fs::create_directories(folder_);
    write_recorder(bin_ / "xdg-open");
  }

  // A viewer that notes its arguments and what it sees of the library
  // location in record_. Each start appends one block, written in one
  // piece, so that a block that is there is whole.
  void write_recorder(const fs::path &at) const {
    support::write_file(at,
                        "#!/bin/sh\n"
                        "block=\"\"\n"
                        "for a in \"$@\"; do block=\"${block}arg=$a\n\"; done\n"
                        "if [ \"${TCL_LIBRARY+set}\" = set ]; then\n"
                        "  block=\"${block}TCL_LIBRARY=$TCL_LIBRARY\n\"\n"
                        "else block=\"${block}TCL_LIBRARY unset\n\"; fi\n"
                        "if [ \"${TK_LIBRARY+set}\" = set ]; then\n"
                        "  block=\"${block}TK_LIBRARY=$TK_LIBRARY\n\"\n"
                        "else block=\"${block}TK_LIBRARY unset\n\"; fi\n"
                        "printf '%s" +
                            std::string(kEndOfCall) + "\\n' \"$block\" >> '" +
                            record_.string() + "'\n");
    fs::permissions(at, fs::perms::owner_all);
  }

  // The environment of every start: the test's own, with the recording
  // viewer first on PATH and no library location given.
  EnvChanges base_env() const {
    const char *path = std::getenv("PATH");
    return {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"DISPLAY", display_name()},
            {"TCL_LIBRARY", std::nullopt},
            {"TK_LIBRARY", std::nullopt}};
  }

  // `missing` (0: standard input, 2: standard error) is closed at the start
  // instead.
  std::unique_ptr<Child> start(const EnvChanges &changes = {},
                               const std::vector<std::string> &args = {},
                               Stdout to = {}, int missing = -1) {
    support::SpawnOptions options;
    options.argv = {DEDUPE_EXE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = base_env();
    for (const auto &[name, value] : changes)
      options.env[name] = value;
    options.cwd = cwd_;
    options.close_stdout = to.kind == Stdout::Closed;
    if (to.kind == Stdout::File)
      options.stdout_file = out_;
    if (to.kind == Stdout::Descriptor)
      options.stdout_fd = to.fd;
    options.stderr_file = err_;
    options.close_stdin = missing == 0;
    options.close_stderr = missing == 2;
    deadline_ = Clock::now() + kLimit;
    return std::make_unique<Child>(options);
  }

  std::string err_text() const {
    return fs::exists(err_) ? support::read_file(err_) : "(no stderr file)";
  }

  // The main window once its widgets are in place, or 0 (with a failure)
  // when the process ends or the time is up first.
  XWindow wait_main_window(Child &child) {
    XWindow found = 0;
    support::poll_until(deadline_, [&] {
      if (!child.running())
        return true;
      auto windows = x_->find(child.pid(), kTitle);
      if (windows.size() == 1 &&
          x_->depth_at(windows[0], kEntry.x, kEntry.y) >= 2)
        found = windows[0];
      return found != 0;
    });
    if (!found)
      ADD_FAILURE() << "no main window titled " << kTitle << " (process "
                    << (child.running() ? "still running" : "ended")
                    << "); stderr:\n"
                    << err_text();
    return found;
  }

  XWindow wait_box(Child &child) {
    XWindow found = 0;
    support::poll_until(deadline_, [&] {
      auto boxes = x_->find(child.pid(), kBoxTitle);
      if (!boxes.empty())
        found = boxes[0];
      return found != 0 || !child.running();
    });
    if (!found)
      ADD_FAILURE() << "no box titled " << kBoxTitle << "; stderr:\n"
                    << err_text();
    return found;
  }

  void xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = support::run_capture(argv, 10s);
    ASSERT_FALSE(r.timed_out) << "xdotool " << args[0] << " hung";
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "xdotool " << args[0] << ": " << support::describe_status(r.status);
  }

  void click(XWindow w, Point p) {
    xdotool({"mousemove", "--window", std::to_string(w), std::to_string(p.x),
             std::to_string(p.y), "click", "1"});
  }

  void type_folder(XWindow main) {
    click(main, kEntry);
    xdotool({"type", "--delay", "15", folder_.string()});
  }

  // The pointer over the box puts the keyboard there too: without a window
  // manager the focus follows the pointer.
  void press_return_on(XWindow box) {
    xdotool({"mousemove", "--window", std::to_string(box), "10", "10"});
    xdotool({"key", "Return"});
  }

  std::vector<ViewerCall> wait_viewer_calls() {
    support::poll_until(deadline_, [&] {
      return fs::exists(record_) &&
             !parse_viewer_calls(support::read_file(record_)).empty();
    });
    if (!fs::exists(record_))
      return {};
    return parse_viewer_calls(support::read_file(record_));
  }

  // Closes the main window as a user does and expects a clean end.
  void close_and_expect_exit_zero(Child &child, XWindow main) {
    x_->send_delete_window(main);
    EXPECT_TRUE(exited_with(child.wait_until(deadline_), 0))
        << "after the window was closed; stderr:\n"
        << err_text();
  }

  // One press of a command button on the typed folder, up to the box and
  // through it; returns the viewer's starts.
  std::vector<ViewerCall> run_command(XWindow main, Child &child,
                                      Point button) {
    type_folder(main);
    click(main, button);
    XWindow box = wait_box(child);
    if (!box)
      return {};
    // Time enough for a viewer started too early to leave its record.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(record_))
        << "the viewer was started while the box was still up";
    press_return_on(box);
    return wait_viewer_calls();
  }

  std::vector<fs::path> log_files() const {
    std::vector<fs::path> files;
    if (fs::is_directory(cwd_ / "log"))
      for (const auto &e : fs::directory_iterator(cwd_ / "log"))
        files.push_back(e.path());
    return files;
  }

  // The one argument must be <working directory>/log/<digits>.txt, with
  // seconds within the run.
  void expect_log_argument(const ViewerCall &call, std::time_t from,
                           std::time_t to, std::time_t *seconds) {
    ASSERT_EQ(call.args.size(), 1u);
    const std::string &arg = call.args[0];
    const std::string prefix = cwd_.string() + "/log/";
    ASSERT_EQ(arg.rfind(prefix, 0), 0u) << arg;
    ASSERT_GT(arg.size(), prefix.size() + 4) << arg;
    ASSERT_EQ(arg.substr(arg.size() - 4), ".txt") << arg;
    std::string digits =
        arg.substr(prefix.size(), arg.size() - prefix.size() - 4);
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << arg;
    std::time_t s = std::stoll(digits);
    EXPECT_GE(s, from);
    EXPECT_LE(s, to);
    EXPECT_TRUE(fs::is_regular_file(arg)) << arg;
    *seconds = s;
  }

  // The log at `path` is a check's, naming `copy`, dated by the second in its
  // name give or take one.
  testing::AssertionResult is_check_log(const fs::path &path,
                                        const std::string &copy) {
    const std::string stem = path.stem().string();
    if (stem.empty() ||
        stem.find_first_not_of("0123456789") != std::string::npos)
      return testing::AssertionFailure() << "log name " << path;
    const std::time_t seconds = std::stoll(stem);
    const std::string log = support::read_file(path);
    for (std::time_t t : {seconds - 1, seconds, seconds + 1})
      if (log == "look" + local_date(t) + "\r\n" + copy)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "log:\n"
           << log << "\nexpected:\nlook" << local_date(seconds) << "\r\n"
           << copy;
  }

  std::unique_ptr<XConnection> x_;
  support::TempDir root_{"dedupe-process"};
  const fs::path cwd_ = root_.path() / "work";
  const fs::path bin_ = root_.path() / "bin";
  const fs::path folder_ = root_.path() / "folder";
  const fs::path record_ = root_.path() / "viewer-calls.txt";
  const fs::path out_ = root_.path() / "stdout.txt";
  const fs::path err_ = root_.path() / "stderr.txt";
  Clock::time_point deadline_ = Clock::now() + kLimit;
};

TEST_F(ProcessTest, WindowAppearsCentredAndClosingItExitsZero) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {},
      // Tk's own options too must reach nobody: no other display, size,
      // name or class.
      {"-display", ":12345", "-geometry", "100x80+0+0", "-name", "other",
       "-class", "Other", "-sync"},
      {"--help", "--version", "some folder/with spaces", "-", "--"},
  };
  for (const auto &args : argument_lists) {
    std::string shown;
    for (const auto &a : args)
      shown += " [" + a + "]";
    SCOPED_TRACE("arguments:" + shown);
    auto child = start({}, args);
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    EXPECT_EQ(x_->title(main), kTitle);
    auto g = x_->geometry(main);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 500);
    EXPECT_EQ(g->height, 250);
    EXPECT_EQ(g->x, (x_->screen_width() - 500) / 2);
    EXPECT_EQ(g->y, (x_->screen_height() - 250) / 2);
    int own_windows = 0;
    for (XWindow w : x_->viewable_toplevels())
      own_windows += x_->owner_pid(w) == child->pid();
    EXPECT_EQ(own_windows, 1) << "only the main window is shown at start";

    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(support::read_file(out_), "");
    EXPECT_EQ(err_text(), "");
    EXPECT_FALSE(fs::exists(cwd_ / "log")) << "nothing is written on exit";
  }
}

TEST_F(ProcessTest, WithoutADisplayStartUpFailsWithStatusOne) {
  const std::string missing = ":" + std::to_string(free_display_number(200));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {{"DISPLAY unset", std::nullopt},
       {"DISPLAY " + missing + " has no server", missing}};
  for (const auto &[name, display] : cases) {
    SCOPED_TRACE(name);
    auto child = start({{"DISPLAY", display}});
    bool window_seen = false;
    support::poll_until(deadline_, [&] {
      window_seen = window_seen || !x_->find(child->pid(), kTitle).empty();
      return !child->running();
    });
    EXPECT_TRUE(exited_with(child->wait_until(deadline_), 1));
    const std::string err = err_text();
    EXPECT_NE(err, "");
    EXPECT_NE(err.find("display"), std::string::npos)
        << "the report names the cause:\n"
        << err;
    EXPECT_EQ(support::read_file(out_), "");
    EXPECT_FALSE(window_seen);
    EXPECT_FALSE(fs::exists(cwd_ / "log"));
  }
}

TEST_F(ProcessTest, TypedFolderAndRemovalPressDeleteTheLaterCopy) {
  support::write_file(folder_ / "a.txt", "same content\n");
  support::write_file(folder_ / "b.txt", "same content\n");
  support::write_file(folder_ / "c.txt", "other content\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 3u);
  // Of the equal pair the one listed first stays.
  std::vector<std::string> pair;
  for (const auto &p : listed)
    if (p != folder_.string() + "/c.txt")
      pair.push_back(p);
  ASSERT_EQ(pair.size(), 2u);
  const std::string kept = pair[0], removed = pair[1];

  const std::time_t from = std::time(nullptr);
  auto child = start();
  XWindow main = wait_main_window(*child);
  ASSERT_NE(main, 0u);
  type_folder(main);
  click(main, kRemoveButton);
  XWindow box = wait_box(*child);
  ASSERT_NE(box, 0u);

  // While the box is up the run is done but the viewer not yet started.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(record_))
      << "the viewer was started before the box was closed";
  EXPECT_EQ(log_files().size(), 1u);
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(kept));

  press_return_on(box);
  const auto calls = wait_viewer_calls();
  const std::time_t to = std::time(nullptr);
  ASSERT_EQ(calls.size(), 1u) << "the viewer is started once, after the box";
  std::time_t seconds = 0;
  expect_log_argument(calls[0], from, to, &seconds);
  ASSERT_EQ(log_files().size(), 1u);
  EXPECT_EQ(log_files()[0].string(), calls[0].args[0]);

  const std::string log = support::read_file(calls[0].args[0]);
  std::vector<std::string> acceptable;
  for (std::time_t t : {seconds - 1, seconds, seconds + 1})
    acceptable.push_back("del" + local_date(t) + "\r\n" + removed);
  EXPECT_TRUE(std::find(acceptable.begin(), acceptable.end(), log) !=
              acceptable.end())
      << "log:\n"
      << log << "\nexpected:\n"
      << acceptable[1];

  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(folder_ / "c.txt"));
  EXPECT_EQ(support::read_file(kept), "same content\n");
  EXPECT_EQ(support::read_file(folder_ / "c.txt"), "other content\n");
  EXPECT_EQ(support::read_file(out_),
            listed[0] + "\n" + listed[1] + "\n" + listed[2] + "\n");

  close_and_expect_exit_zero(*child, main);
  EXPECT_EQ(err_text(), "");
}

TEST_F(ProcessTest, ViewerSeesTheLibraryLocationRule) {
  const std::string here = program_folder().string();
  struct Case {
    const char *name;
    std::optional<std::string> tcl, tk;           // given
    std::optional<std::string> want_tcl, want_tk; // seen by the viewer
  };
  const Case cases[] = {
      {"TCL_LIBRARY unset", std::nullopt, std::nullopt, here + "/tcl",
       here + "/tk"},
      {"TCL_LIBRARY empty", "", std::nullopt, here + "/tcl", here + "/tk"},
      {"TCL_LIBRARY one space, TK_LIBRARY unset", " ", std::nullopt, " ",
       std::nullopt},
      {"TCL_LIBRARY unset, TK_LIBRARY elsewhere", std::nullopt, "/somewhere",
       here + "/tcl", here + "/tk"},
  };
  support::write_file(folder_ / "only.txt", "alone\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    fs::remove_all(cwd_ / "log");
    auto child = start({{"TCL_LIBRARY", c.tcl}, {"TK_LIBRARY", c.tk}});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    const auto calls = run_command(main, *child, kCheckButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tcl_library, c.want_tcl);
    EXPECT_EQ(calls[0].tk_library, c.want_tk);
    EXPECT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(support::read_file(out_), folder_.string() + "/only.txt\n");
    close_and_expect_exit_zero(*child, main);
  }
}

// The real xdg-open, on a desktop that nobody configured but for one default
// viewer of text files: it must know the log for text (file(1) tells it) and
// start that viewer with the log's path.
TEST_F(ProcessTest, RealXdgOpenStartsTheDefaultViewerOfTextFiles) {
  const fs::path data = root_.path() / "data", config = root_.path() / "config";
  const fs::path viewer = root_.path() / "viewer";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  write_recorder(viewer);
  support::write_file(data / "applications" / "dedupe-test-viewer.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\n"
                      "Exec=" +
                          viewer.string() +
                          " %f\nMimeType=text/plain;\nTerminal=false\n");
  support::write_file(config / "mimeapps.list",
                      "[Default Applications]\n"
                      "text/plain=dedupe-test-viewer.desktop\n");
  support::write_file(folder_ / "one.txt", "twin\n");
  support::write_file(folder_ / "two.txt", "twin\n");
  const char *path = std::getenv("PATH");
  EnvChanges env = {{"PATH", path ? path : "/usr/bin:/bin"},
                    {"XDG_DATA_HOME", data.string()},
                    {"XDG_CONFIG_HOME", config.string()},
                    {"BROWSER", std::nullopt}};
  // No desktop environment: xdg-open's own generic way.
  for (const char *name :
       {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
        "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
        "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY"})
    env[name] = std::nullopt;
  auto child = start(env);
  XWindow main = wait_main_window(*child);
  ASSERT_NE(main, 0u);
  const std::time_t from = std::time(nullptr);
  const auto calls = run_command(main, *child, kCheckButton);
  const std::time_t to = std::time(nullptr);
  ASSERT_EQ(calls.size(), 1u) << "stderr:\n" << err_text();
  std::time_t seconds = 0;
  expect_log_argument(calls[0], from, to, &seconds);
  close_and_expect_exit_zero(*child, main);
  EXPECT_EQ(err_text(), "");
}

TEST_F(ProcessTest, StandardOutputToAFileOrClosedAtStart) {
  support::write_file(folder_ / "one.txt", "twin\n");
  support::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const std::pair<const char *, Stdout::Kind> cases[] = {
      {"standard output to a file", Stdout::File},
      {"standard output closed at start", Stdout::Closed}};
  for (const auto &[name, kind] : cases) {
    SCOPED_TRACE(name);
    fs::remove(record_);
    fs::remove(out_);
    fs::remove_all(cwd_ / "log");
    const std::time_t from = std::time(nullptr);
    auto child = start({}, {}, {kind});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    const auto calls = run_command(main, *child, kCheckButton);
    ASSERT_EQ(calls.size(), 1u) << "the run goes to its end";
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    if (kind == Stdout::File)
      EXPECT_EQ(support::read_file(out_), listed[0] + "\n" + listed[1] + "\n");
    else
      EXPECT_FALSE(fs::exists(out_));
    // The check changes nothing.
    EXPECT_TRUE(fs::exists(listed[0]));
    EXPECT_TRUE(fs::exists(listed[1]));
    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(err_text(), "");
  }
}

TEST_F(ProcessTest, BrokenStandardOutputPipeEndsTheRunButNotTheProcess) {
  support::write_file(folder_ / "one.txt", "twin\n");
  support::write_file(folder_ / "two.txt", "twin\n");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]); // nobody will ever read
  auto child = start({}, {}, {Stdout::Descriptor, fds[1]});
  close(fds[1]);
  XWindow main = wait_main_window(*child);
  ASSERT_NE(main, 0u);
  type_folder(main);
  click(main, kCheckButton);
  const bool reported = support::poll_until(deadline_, [&] {
    return fs::exists(err_) && !support::read_file(err_).empty();
  });
  ASSERT_TRUE(reported) << "the failed write is reported on stderr";
  // A box or a log would come right after the list; give them the chance.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child->running())
      << support::describe_status(child->wait_until(Clock::now()).value_or(0));
  EXPECT_TRUE(x_->find(child->pid(), kBoxTitle).empty());
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(fs::exists(folder_ / "one.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "two.txt"));
  close_and_expect_exit_zero(*child, main);
}

TEST_F(ProcessTest, MissingStandardInputOrErrorIsTheNullDevice) {
  support::write_file(folder_ / "one.txt", "twin\n");
  support::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const std::pair<const char *, int> cases[] = {
      {"standard input closed at start", 0},
      {"standard error closed at start", 2}};
  for (const auto &[name, fd] : cases) {
    SCOPED_TRACE(name);
    fs::remove(record_);
    fs::remove(err_);
    fs::remove_all(cwd_ / "log");
    const std::time_t from = std::time(nullptr);
    auto child = start({}, {}, {}, fd);
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    // The null device holds the place, not whatever the program opened first
    // (its X connection, say), which a report would write into.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->pid()) +
                                   "/fd/" + std::to_string(fd),
                               ec),
              "/dev/null")
        << ec.message();
    if (fd == 2) {
      // A report with nowhere to go: a press while the entry is empty.
      click(main, kCheckButton);
    }
    const auto calls = run_command(main, *child, kCheckButton);
    ASSERT_EQ(calls.size(), 1u) << "the run goes to its end";
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    EXPECT_TRUE(is_check_log(calls[0].args[0], listed[1]));
    EXPECT_EQ(support::read_file(out_), listed[0] + "\n" + listed[1] + "\n");
    close_and_expect_exit_zero(*child, main);
    if (fd == 0)
      EXPECT_EQ(err_text(), "");
    else
      EXPECT_FALSE(fs::exists(err_));
  }
}

TEST_F(ProcessTest, ViewerThatCannotStartIsReportedAfterTheBox) {
  support::write_file(folder_ / "one.txt", "twin\n");
  support::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const fs::path viewer = bin_ / "xdg-open";
  const std::string recorder = support::read_file(viewer);
  struct Case {
    const char *name;
    std::function<void()> break_viewer, mend_viewer;
    int reason;
  };
  const Case cases[] = {
      {"xdg-open missing from PATH", [&] { fs::remove(viewer); },
       [&] {
         support::write_file(viewer, recorder);
         fs::permissions(viewer, fs::perms::owner_all);
       },
       ENOENT},
      {"xdg-open on PATH not executable",
       [&] {
         fs::permissions(viewer,
                         fs::perms::owner_read | fs::perms::owner_write);
       },
       [&] { fs::permissions(viewer, fs::perms::owner_all); }, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    fs::remove_all(cwd_ / "log");
    c.break_viewer();
    // Only the test's own folder on PATH: no system-wide viewer either.
    auto child = start({{"PATH", bin_.string()}});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    type_folder(main);
    click(main, kCheckButton);
    XWindow box = wait_box(*child);
    ASSERT_NE(box, 0u);
    // With the box up the log is complete and nothing has been reported.
    ASSERT_EQ(log_files().size(), 1u);
    const fs::path log = log_files()[0];
    EXPECT_TRUE(is_check_log(log, listed[1]));
    EXPECT_EQ(err_text(), "");
    press_return_on(box);
    const std::string report = "dedupe: command inspect failed:\n"
                               "cannot start xdg-open for '" +
                               log.string() + "': " + std::strerror(c.reason) +
                               "\n";
    support::poll_until(deadline_, [&] { return err_text() == report; });
    EXPECT_EQ(err_text(), report);
    EXPECT_TRUE(is_check_log(log, listed[1]));
    EXPECT_FALSE(fs::exists(record_));

    // The window goes on: with the viewer back, a second press on the same
    // folder runs to its end.
    ASSERT_TRUE(support::poll_until(deadline_, [&] {
      return x_->find(child->pid(), kBoxTitle).empty();
    })) << "the first box is still up";
    c.mend_viewer();
    fs::remove_all(cwd_ / "log");
    click(main, kCheckButton);
    box = wait_box(*child);
    ASSERT_NE(box, 0u);
    press_return_on(box);
    const auto calls = wait_viewer_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(log_files().size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{log_files()[0].string()});
    EXPECT_TRUE(is_check_log(log_files()[0], listed[1]));
    const std::string listing = listed[0] + "\n" + listed[1] + "\n";
    EXPECT_EQ(support::read_file(out_), listing + listing);
    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(err_text(), report) << "only the first run failed";
  }
}

} // namespace
