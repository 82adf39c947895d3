// The built program as a process: started without a shell, driven with the
// pointer and the keyboard through a real X server, closed as a user closes
// it, and judged by its exit status, its streams, its files and the viewer it
// starts.
#include "support/driver.h"

#include <gtest/gtest.h>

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
#include <unistd.h>

#ifndef DEDUPE_EXE
#error "DEDUPE_EXE must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// No run of the program may take longer than this.
constexpr auto kLimit = 20s;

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
      testsupport::SpawnOptions options;
      options.argv = {"Xvfb",        name,        "-screen", "0",
                      "1366x768x24", "-nolisten", "tcp",     "-ac"};
      options.stdout_file = "/dev/null";
      options.stderr_file = "/dev/null";
      auto xvfb = std::make_unique<Child>(options);
      bool up = testsupport::poll_until(Clock::now() + 10s, [&] {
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

// Where the program's standard output goes.
struct Stdout {
  enum Kind { File, Closed, Descriptor } kind = File;
  int fd = -1;
};

class ProcessTest : public testsupport::DriverTest {
protected:
  ProcessTest() : DriverTest("dedupe-process", kLimit) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DriverTest::SetUp());
    fs::create_directories(bin_);
    write_recorder(bin_ / "xdg-open");
  }

  std::string program_path(const fs::path &p) const override {
    return p.string();
  }

  void click(XWindow w, Point p) override {
    xdotool({"mousemove", "--window", std::to_string(w), std::to_string(p.x),
             std::to_string(p.y), "click", "1"});
  }

  // A viewer that notes its arguments and what it sees of the library
  // location in record_. Each start appends one block, written in one
  // piece, so that a block that is there is whole.
  void write_recorder(const fs::path &at) const {
    testsupport::write_file(
        at, "#!/bin/sh\n"
            "block=\"\"\n"
            "for a in \"$@\"; do block=\"${block}arg=$a\n\"; done\n"
            "if [ \"${TCL_LIBRARY+set}\" = set ]; then\n"
            "  block=\"${block}TCL_LIBRARY=$TCL_LIBRARY\n\"\n"
            "else block=\"${block}TCL_LIBRARY unset\n\"; fi\n"
            "if [ \"${TK_LIBRARY+set}\" = set ]; then\n"
            "  block=\"${block}TK_LIBRARY=$TK_LIBRARY\n\"\n"
            "else block=\"${block}TK_LIBRARY unset\n\"; fi\n"
            "printf '%s" +
                std::string(testsupport::kEndOfCall) + "\\n' \"$block\" >> '" +
                record_.string() + "'\n");
    fs::permissions(at, fs::perms::owner_all);
  }

  // The environment of every start: the test's own, with the recording
  // viewer first on PATH and no library location given.
  EnvChanges base_env() const {
    const char *path = std::getenv("PATH");
    return {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"DISPLAY", testsupport::display_name()},
            {"TCL_LIBRARY", std::nullopt},
            {"TK_LIBRARY", std::nullopt}};
  }

  // `missing` (0: standard input, 2: standard error) is closed at the start
  // instead.
  std::unique_ptr<Child> start(const EnvChanges &changes = {},
                               const std::vector<std::string> &args = {},
                               Stdout to = {}, int missing = -1) {
    testsupport::SpawnOptions options;
    options.argv = {DEDUPE_EXE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = base_env();
    for (const auto &[name, value] : changes)
      options.env[name] = value;
    options.close_stdout = to.kind == Stdout::Closed;
    if (to.kind == Stdout::File)
      options.stdout_file = out_;
    if (to.kind == Stdout::Descriptor)
      options.stdout_fd = to.fd;
    options.stderr_file = err_;
    options.close_stdin = missing == 0;
    options.close_stderr = missing == 2;
    return launch(options);
  }

  // The main window once its widgets are in place.
  XWindow wait_main_window(Child &child) {
    return wait_main(child, child.pid(), [&](XWindow w) {
      return x_->depth_at(w, kEntry.x, kEntry.y) >= 2;
    });
  }

  // The one argument must be <working directory>/log/<digits>.txt, with
  // seconds within the run.
  void expect_log_argument(const ViewerCall &call, std::time_t from,
                           std::time_t to, std::time_t *seconds) {
    auto digits = log_digits(call, cwd_.string() + "/log/", from, to);
    if (!digits)
      return;
    EXPECT_TRUE(fs::is_regular_file(call.args[0])) << call.args[0];
    *seconds = std::stoll(*digits);
  }

  // The log at `path` is a check's, naming `copy`, dated by the second in its
  // name give or take one.
  testing::AssertionResult is_check_log(const fs::path &path,
                                        const std::string &copy) {
    const std::string stem = path.stem().string();
    if (stem.empty() ||
        stem.find_first_not_of("0123456789") != std::string::npos)
      return testing::AssertionFailure() << "log name " << path;
    return testsupport::is_log(testsupport::read_file(path), std::stoll(stem),
                               "look", {copy});
  }

  const fs::path bin_ = root_ / "bin";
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

    close_unused_and_expect_nothing_written(*child, main);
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
    testsupport::poll_until(deadline_, [&] {
      window_seen = window_seen || !x_->find(child->pid(), kTitle).empty();
      return !child->running();
    });
    EXPECT_TRUE(exited_with(child->wait_until(deadline_), 1));
    const std::string err = err_text();
    EXPECT_NE(err, "");
    EXPECT_NE(err.find("display"), std::string::npos)
        << "the report names the cause:\n"
        << err;
    EXPECT_EQ(testsupport::read_file(out_), "");
    EXPECT_FALSE(window_seen);
    EXPECT_FALSE(fs::exists(cwd_ / "log"));
  }
}

TEST_F(ProcessTest, TypedFolderAndRemovalPressDeleteTheLaterCopy) {
  testsupport::write_file(folder_ / "a.txt", "same content\n");
  testsupport::write_file(folder_ / "b.txt", "same content\n");
  testsupport::write_file(folder_ / "c.txt", "other content\n");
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
  XWindow box = wait_box(*child, child->pid());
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

  const std::string log = testsupport::read_file(calls[0].args[0]);
  EXPECT_TRUE(testsupport::is_log(log, seconds, "del", {removed}));

  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(folder_ / "c.txt"));
  EXPECT_EQ(testsupport::read_file(kept), "same content\n");
  EXPECT_EQ(testsupport::read_file(folder_ / "c.txt"), "other content\n");
  EXPECT_EQ(testsupport::read_file(out_),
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
  testsupport::write_file(folder_ / "only.txt", "alone\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_record_and_logs();
    auto child = start({{"TCL_LIBRARY", c.tcl}, {"TK_LIBRARY", c.tk}});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    const auto calls = press_command(*child, child->pid(), main, kCheckButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tcl_library, c.want_tcl);
    EXPECT_EQ(calls[0].tk_library, c.want_tk);
    EXPECT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(testsupport::read_file(out_), folder_.string() + "/only.txt\n");
    close_and_expect_exit_zero(*child, main);
  }
}

// The real xdg-open, on a desktop that nobody configured but for one default
// viewer of text files: it must know the log for text (file(1) tells it) and
// start that viewer with the log's path.
TEST_F(ProcessTest, RealXdgOpenStartsTheDefaultViewerOfTextFiles) {
  const fs::path data = root_ / "data", config = root_ / "config";
  const fs::path viewer = root_ / "viewer";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  write_recorder(viewer);
  testsupport::write_file(data / "applications" / "dedupe-test-viewer.desktop",
                          "[Desktop Entry]\nType=Application\nName=Recorder\n"
                          "Exec=" +
                              viewer.string() +
                              " %f\nMimeType=text/plain;\nTerminal=false\n");
  testsupport::write_file(config / "mimeapps.list",
                          "[Default Applications]\n"
                          "text/plain=dedupe-test-viewer.desktop\n");
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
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
  const auto calls = press_command(*child, child->pid(), main, kCheckButton);
  const std::time_t to = std::time(nullptr);
  ASSERT_EQ(calls.size(), 1u) << "stderr:\n" << err_text();
  std::time_t seconds = 0;
  expect_log_argument(calls[0], from, to, &seconds);
  close_and_expect_exit_zero(*child, main);
  EXPECT_EQ(err_text(), "");
}

TEST_F(ProcessTest, StandardOutputToAFileOrClosedAtStart) {
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const std::pair<const char *, Stdout::Kind> cases[] = {
      {"standard output to a file", Stdout::File},
      {"standard output closed at start", Stdout::Closed}};
  for (const auto &[name, kind] : cases) {
    SCOPED_TRACE(name);
    remove_record_and_logs();
    fs::remove(out_);
    const std::time_t from = std::time(nullptr);
    auto child = start({}, {}, {kind});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    const auto calls = press_command(*child, child->pid(), main, kCheckButton);
    ASSERT_EQ(calls.size(), 1u) << "the run goes to its end";
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    if (kind == Stdout::File)
      EXPECT_EQ(testsupport::read_file(out_),
                listed[0] + "\n" + listed[1] + "\n");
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
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]); // nobody will ever read
  auto child = start({}, {}, {Stdout::Descriptor, fds[1]});
  close(fds[1]);
  XWindow main = wait_main_window(*child);
  ASSERT_NE(main, 0u);
  type_folder(main);
  click(main, kCheckButton);
  const bool reported = testsupport::poll_until(deadline_, [&] {
    return fs::exists(err_) && !testsupport::read_file(err_).empty();
  });
  ASSERT_TRUE(reported) << "the failed write is reported on stderr";
  // A box or a log would come right after the list; give them the chance.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child->running()) << testsupport::describe_status(
      child->wait_until(Clock::now()).value_or(0));
  EXPECT_TRUE(x_->find(child->pid(), kBoxTitle).empty());
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(fs::exists(folder_ / "one.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "two.txt"));
  close_and_expect_exit_zero(*child, main);
}

TEST_F(ProcessTest, MissingStandardInputOrErrorIsTheNullDevice) {
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const std::pair<const char *, int> cases[] = {
      {"standard input closed at start", 0},
      {"standard error closed at start", 2}};
  for (const auto &[name, fd] : cases) {
    SCOPED_TRACE(name);
    remove_record_and_logs();
    fs::remove(err_);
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
    const auto calls = press_command(*child, child->pid(), main, kCheckButton);
    ASSERT_EQ(calls.size(), 1u) << "the run goes to its end";
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    EXPECT_TRUE(is_check_log(calls[0].args[0], listed[1]));
    EXPECT_EQ(testsupport::read_file(out_),
              listed[0] + "\n" + listed[1] + "\n");
    close_and_expect_exit_zero(*child, main);
    if (fd == 0)
      EXPECT_EQ(err_text(), "");
    else
      EXPECT_FALSE(fs::exists(err_));
  }
}

TEST_F(ProcessTest, ViewerThatCannotStartIsReportedAfterTheBox) {
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
  const std::vector<std::string> listed = listed_paths(folder_);
  ASSERT_EQ(listed.size(), 2u);
  const fs::path viewer = bin_ / "xdg-open";
  const std::string recorder = testsupport::read_file(viewer);
  struct Case {
    const char *name;
    std::function<void()> break_viewer, mend_viewer;
    int reason;
  };
  const Case cases[] = {
      {"xdg-open missing from PATH", [&] { fs::remove(viewer); },
       [&] {
         testsupport::write_file(viewer, recorder);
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
    remove_record_and_logs();
    c.break_viewer();
    // Only the test's own folder on PATH: no system-wide viewer either.
    auto child = start({{"PATH", bin_.string()}});
    XWindow main = wait_main_window(*child);
    ASSERT_NE(main, 0u);
    type_folder(main);
    click(main, kCheckButton);
    XWindow box = wait_box(*child, child->pid());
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
    testsupport::poll_until(deadline_, [&] { return err_text() == report; });
    EXPECT_EQ(err_text(), report);
    EXPECT_TRUE(is_check_log(log, listed[1]));
    EXPECT_FALSE(fs::exists(record_));

    // The window goes on: with the viewer back, a second press on the same
    // folder runs to its end.
    ASSERT_TRUE(testsupport::poll_until(deadline_, [&] {
      return x_->find(child->pid(), kBoxTitle).empty();
    })) << "the first box is still up";
    c.mend_viewer();
    fs::remove_all(cwd_ / "log");
    click(main, kCheckButton);
    box = wait_box(*child, child->pid());
    ASSERT_NE(box, 0u);
    press_return_on(box);
    const auto calls = wait_viewer_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(log_files().size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{log_files()[0].string()});
    EXPECT_TRUE(is_check_log(log_files()[0], listed[1]));
    const std::string listing = listed[0] + "\n" + listed[1] + "\n";
    EXPECT_EQ(testsupport::read_file(out_), listing + listing);
    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(err_text(), report) << "only the first run failed";
  }
}

} // namespace
