// The Windows program as shipped, run under wine on a real X server: started
// as a user starts it, driven with the pointer and the keyboard, closed as a
// user closes it, and judged by its exit code, its streams, its files and
// what the shell was asked to open. What the program should have seen of the
// system (listing order, short names, its window) is asked of Windows itself
// through tests/windows/helper.cpp.
//
// Needs DEDUPE_WIN_DIR (the shipped folder), WINEPREFIX (a prefix made by
// scripts/wine-prefix.sh) and DISPLAY; scripts/test-windows.sh sets them.
#include "support/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// No run of the program may take longer than this; a wine start alone takes
// up to a few seconds.
constexpr auto kLimit = 40s;

std::string env_or_empty(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

fs::path ship_dir() { return env_or_empty("DEDUPE_WIN_DIR"); }
fs::path prefix() { return env_or_empty("WINEPREFIX"); }
fs::path helper_exe() {
  return prefix() / "drive_c" / "windows" / "dedupe-helper.exe";
}

// The name wine gives a Unix path: drive Z: is the root.
std::string win(const fs::path &p) {
  std::string s = "Z:" + fs::absolute(p).lexically_normal().string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// DEDUPE_WINE_DEBUG turns wine's trace channels on for a failure's stderr,
// for example +shell,+process.
EnvChanges wine_env() {
  const std::string debug = env_or_empty("DEDUPE_WINE_DEBUG");
  return {{"WINEPREFIX", prefix().string()},
          {"WINEDEBUG", debug.empty() ? "-all" : debug},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", testsupport::display_name()},
          {"TCL_LIBRARY", std::nullopt},
          {"TK_LIBRARY", std::nullopt}};
}

// Runs the helper to its end and returns what it printed.
std::string helper(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"env"};
  for (const auto &[name, value] : wine_env())
    argv.push_back(value ? name + "=" + *value : "--unset=" + name);
  argv.push_back("wine");
  argv.push_back(helper_exe().string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_capture(argv, 30s);
  if (r.timed_out || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
    throw std::runtime_error("helper " + args[0] + " failed: " +
                             testsupport::describe_status(r.status));
  return r.out;
}

// The folder's names in the order FindFirstFileW gives them.
std::vector<std::string> listed_names(const fs::path &folder) {
  return lines_of(helper({"list", win(folder)}));
}

// Where the main window and its inside are on the screen, as Windows says.
struct Placement {
  Point frame, inside;
  int width = 0, height = 0;
};

Placement window_placement(const std::string &title) {
  std::istringstream in(helper({"window", title}));
  Placement p;
  in >> p.frame.x >> p.frame.y >> p.inside.x >> p.inside.y >> p.width >>
      p.height;
  if (!in)
    throw std::runtime_error("no placement of the window " + title);
  return p;
}

// How the program is started: by wine itself, or by the helper, with no
// standard handles at all or with one more variable in its environment.
struct Through {
  bool bare = false;
  std::optional<std::pair<std::string, std::string>> variable;
};

class WineTest : public testsupport::DriverTest {
protected:
  WineTest() : DriverTest("dedupe-wine", kLimit) {}

  static void SetUpTestSuite() {
    if (ship_dir().empty() || prefix().empty())
      return;
    // The program folder's short form, as GetShortPathNameW itself gives it:
    // wine's short names are hashes.
    short_ship_ = lines_of(helper({"short", win(ship_dir())})).at(0);
  }

  void SetUp() override {
    if (ship_dir().empty() || prefix().empty())
      GTEST_SKIP() << "DEDUPE_WIN_DIR and WINEPREFIX name no Windows build "
                      "and wine prefix; scripts/test-windows.sh sets them";
    ASSERT_NO_FATAL_FAILURE(DriverTest::SetUp());
    ASSERT_TRUE(fs::exists(ship_dir() / "dedupe.exe")) << ship_dir();
  }

  std::string program_path(const fs::path &p) const override { return win(p); }

  // At a point of the window's inside, where Windows has placed it: wine's X
  // window holds the frame too.
  void click(XWindow, Point p) override {
    xdotool({"mousemove", "--sync", std::to_string(placement_.inside.x + p.x),
             std::to_string(placement_.inside.y + p.y), "click", "1"});
  }

  std::unique_ptr<Child> start(const EnvChanges &changes = {},
                               const fs::path &exe = {}, Through how = {}) {
    testsupport::SpawnOptions options;
    const std::string program =
        win(exe.empty() ? ship_dir() / "dedupe.exe" : exe);
    if (how.bare)
      options.argv = {"wine", helper_exe().string(), "bare", program};
    else if (how.variable)
      options.argv = {"wine",
                      helper_exe().string(),
                      "env",
                      how.variable->first,
                      how.variable->second,
                      program};
    else
      options.argv = {"wine", program};
    options.env = wine_env();
    options.env["DEDUPE_OPEN_RECORD"] = win(record_);
    for (const auto &[name, value] : changes)
      options.env[name] = value;
    options.stdout_file = out_;
    options.stderr_file = err_;
    return launch(options);
  }

  // Without `owner` (a program started through the helper) any window of
  // that title counts.
  XWindow wait_main_window(Child &child, std::optional<pid_t> owner) {
    XWindow found = wait_main(child, owner, [](XWindow) { return true; });
    if (found)
      placement_ = window_placement(kTitle);
    return found;
  }

  // The one argument must be the absolute Windows path
  // <working directory>\log\<digits>.txt, with seconds within the run.
  void expect_log_argument(const ViewerCall &call, std::time_t from,
                           std::time_t to, std::time_t *seconds) {
    auto digits = log_digits(call, win(cwd_) + "\\log\\", from, to);
    if (!digits)
      return;
    ASSERT_EQ(log_files().size(), 1u);
    EXPECT_EQ(log_files()[0], cwd_ / "log" / (*digits + ".txt"));
    *seconds = std::stoll(*digits);
  }

  // The log's exact bytes, for a first line of `verb` and these paths.
  void expect_log(std::time_t seconds, const std::string &verb,
                  const std::vector<std::string> &paths) {
    const fs::path file = cwd_ / "log" / (std::to_string(seconds) + ".txt");
    EXPECT_TRUE(testsupport::is_log(testsupport::read_file(file), seconds, verb,
                                    paths));
  }

  // A started program after one press of a command button.
  struct Pressed {
    std::unique_ptr<Child> child;
    XWindow main = 0;
    bool viewer_started = false; // once, as it must be
  };

  // Starts the program, presses `button` on the typed folder and expects one
  // start of the viewer, on the log of a `verb` run that names `copies`. The
  // program is left running.
  void press_and_expect_log(Point button, const std::string &verb,
                            const std::vector<std::string> &copies,
                            Pressed *p) {
    const std::time_t from = std::time(nullptr);
    p->child = start();
    p->main = wait_main_window(*p->child, p->child->pid());
    ASSERT_NE(p->main, 0u);
    const auto calls =
        press_command(*p->child, p->child->pid(), p->main, button);
    ASSERT_EQ(calls.size(), 1u) << "stderr:\n" << err_text();
    p->viewer_started = true;
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    expect_log(seconds, verb, copies);
  }

  // A check of the folder as it is: it logs exactly the copies a byte
  // comparison finds (`count` of them), lists every file and deletes
  // nothing.
  void check_and_expect_copies(size_t count);

  static inline std::string short_ship_;
  Placement placement_;
};

TEST_F(WineTest, WindowAppearsAtItsPlaceAndClosingItExitsZero) {
  auto child = start();
  XWindow main = wait_main_window(*child, child->pid());
  ASSERT_NE(main, 0u);
  EXPECT_EQ(x_->title(main), kTitle);
  // Windows places the frame; the inside has the window's own size.
  EXPECT_EQ(placement_.width, 500);
  EXPECT_EQ(placement_.height, 250);
  EXPECT_EQ(placement_.frame.x, (x_->screen_width() - 500) / 2);
  EXPECT_EQ(placement_.frame.y, (x_->screen_height() - 250) / 2);
  auto g = x_->geometry(main);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, placement_.frame.x);
  EXPECT_EQ(g->y, placement_.frame.y);
  int own_windows = 0;
  for (XWindow w : x_->viewable_toplevels())
    own_windows += x_->owner_pid(w) == child->pid();
  EXPECT_EQ(own_windows, 1) << "only the main window is shown at start";

  close_unused_and_expect_nothing_written(*child, main);
}

// Files as the program should see them: its paths are the typed folder, "/"
// and the name, whatever separators the typed folder has.
struct Listed {
  std::vector<std::string> names, paths;
  // The file list a run writes: one path a line.
  std::string file_list() const {
    std::string out;
    for (const auto &p : paths)
      out += p + "\n";
    return out;
  }
};

// `text`: the folder's text as typed, when it is not the folder's own path.
Listed listed(const fs::path &folder,
              const std::optional<std::string> &text = std::nullopt) {
  Listed l;
  l.names = listed_names(folder);
  for (const auto &n : l.names)
    l.paths.push_back(text.value_or(win(folder)) + "/" + n);
  return l;
}

// The copies among `names`: of equal content, not the first of their group,
// and not another name of that first file.
std::vector<std::string> expected_copies(const fs::path &folder,
                                         const Listed &l) {
  std::vector<std::string> copies;
  std::vector<std::pair<std::string, ino_t>> kept; // content, identity
  for (size_t i = 0; i < l.names.size(); ++i) {
    const fs::path p = folder / l.names[i];
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    const std::string content = testsupport::read_file(p);
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const auto &k) { return k.first == content; });
    if (it == kept.end())
      kept.emplace_back(content, st.st_ino);
    else if (it->second != st.st_ino)
      copies.push_back(l.paths[i]);
  }
  return copies;
}

void WineTest::check_and_expect_copies(size_t count) {
  const Listed l = listed(folder_);
  const std::vector<std::string> copies = expected_copies(folder_, l);
  ASSERT_EQ(copies.size(), count);

  Pressed run;
  press_and_expect_log(kCheckButton, "look", copies, &run);
  if (!run.viewer_started)
    return;
  EXPECT_EQ(testsupport::read_file(out_), l.file_list());
  EXPECT_EQ(listed_names(folder_), l.names) << "a check deletes nothing";
  close_and_expect_exit_zero(*run.child, run.main);
  EXPECT_EQ(err_text(), "");
}

// Chinese names with a space, a hard link, and contents with CR LF and ^Z,
// which a text-mode read would end or change.
void write_fixture(const fs::path &folder) {
  testsupport::write_file(folder / "中文 名.txt",
                          "line\r\nsecond\x1a third\r\n");
  testsupport::write_file(folder / "副本.txt", "line\r\nsecond\x1a third\r\n");
  fs::create_hard_link(folder / "中文 名.txt", folder / "硬链接");
  testsupport::write_file(folder / "other", "line\r\nsecond\x1a fourth\r\n");
  testsupport::write_file(folder / "^Z", "\x1a");
  testsupport::write_file(folder / "^Z twin", "\x1a");
}

TEST_F(WineTest, CheckListsTheCopiesAndChangesNothing) {
  write_fixture(folder_);
  ASSERT_EQ(listed(folder_).names.size(), 6u);
  check_and_expect_copies(2);
}

// One group of big files that agree in both end blocks, which the idle
// readers help read side by side, handing pieces over between threads.
TEST_F(WineTest, BigFilesReadSideBySideByIdleReadersAreTold) {
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 % 251);
  for (const char *name : {"a.bin", "b.bin", "c.bin"})
    testsupport::write_file(folder_ / name, content);
  content[content.size() / 2] ^= 1; // the same ends, another middle
  testsupport::write_file(folder_ / "d.bin", content);
  check_and_expect_copies(2);
}

TEST_F(WineTest, RemovalDeletesTheCopiesAndKeepsEveryNameOfTheKeptFile) {
  write_fixture(folder_);
  const Listed l = listed(folder_);
  const std::vector<std::string> copies = expected_copies(folder_, l);
  ASSERT_EQ(copies.size(), 2u);
  std::map<std::string, std::string> before;
  for (const auto &n : l.names)
    before[n] = testsupport::read_file(folder_ / n);

  Pressed run;
  press_and_expect_log(kRemoveButton, "del", copies, &run);
  if (!run.viewer_started)
    return;
  for (size_t i = 0; i < l.names.size(); ++i) {
    const bool copy =
        std::find(copies.begin(), copies.end(), l.paths[i]) != copies.end();
    SCOPED_TRACE(l.names[i]);
    EXPECT_EQ(fs::exists(folder_ / l.names[i]), !copy);
    if (!copy) {
      EXPECT_EQ(testsupport::read_file(folder_ / l.names[i]),
                before[l.names[i]]);
    }
  }
  close_and_expect_exit_zero(*run.child, run.main);
  EXPECT_EQ(err_text(), "");
}

// Enough files of one size for every reader thread to take many, in groups
// whose copies come in no particular order.
TEST_F(WineTest, RemovalOnManyFilesKeepsOneOfEachContent) {
  for (int i = 0; i < 240; ++i)
    testsupport::write_file(folder_ / ("f" + std::to_string((i * 37) % 240)),
                            "content " + std::to_string(1000 + i % 60));
  const Listed l = listed(folder_);
  ASSERT_EQ(l.names.size(), 240u);
  const std::vector<std::string> copies = expected_copies(folder_, l);
  ASSERT_EQ(copies.size(), 180u);
  Pressed run;
  press_and_expect_log(kRemoveButton, "del", copies, &run);
  if (!run.viewer_started)
    return;
  EXPECT_EQ(listed_names(folder_).size(), 60u);
  close_and_expect_exit_zero(*run.child, run.main);
  EXPECT_EQ(err_text(), "");
}

TEST_F(WineTest, ViewerSeesTheLibraryLocationRule) {
  const std::string tcl = win(ship_dir() / "tcl"), tk = win(ship_dir() / "tk");
  // Given in another spelling, so that any rewriting would show.
  std::string tcl_given = tcl, tk_given = tk;
  std::replace(tcl_given.begin(), tcl_given.end(), '\\', '/');
  std::replace(tk_given.begin(), tk_given.end(), '\\', '/');
  struct Case {
    const char *name;
    std::optional<std::string> tcl, tk, want_tcl, want_tk;
  };
  const Case cases[] = {
      {"TCL_LIBRARY unset", std::nullopt, std::nullopt, short_ship_ + "\\tcl",
       short_ship_ + "\\tk"},
      {"TCL_LIBRARY empty", "", std::nullopt, short_ship_ + "\\tcl",
       short_ship_ + "\\tk"},
      {"TCL_LIBRARY and TK_LIBRARY set", tcl_given, tk_given, tcl_given,
       tk_given},
  };
  testsupport::write_file(folder_ / "only.txt", "alone\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_record_and_logs();
    auto child = start({{"TCL_LIBRARY", c.tcl}, {"TK_LIBRARY", c.tk}});
    XWindow main = wait_main_window(*child, child->pid());
    ASSERT_NE(main, 0u);
    const auto calls = press_command(*child, child->pid(), main, kCheckButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tcl_library, c.want_tcl);
    EXPECT_EQ(calls[0].tk_library, c.want_tk);
    EXPECT_EQ(testsupport::read_file(out_), win(folder_) + "/only.txt\n");
    close_and_expect_exit_zero(*child, main);
  }
}

TEST_F(WineTest, StartedWithoutStandardHandlesItRunsToTheEnd) {
  testsupport::write_file(folder_ / "one.txt", "twin\n");
  testsupport::write_file(folder_ / "two.txt", "twin\n");
  const Listed l = listed(folder_);
  const std::time_t from = std::time(nullptr);
  auto child = start({}, {}, Through{true, std::nullopt});
  // The program is a child of the helper, with a process of its own.
  XWindow main = wait_main_window(*child, std::nullopt);
  ASSERT_NE(main, 0u);
  const auto calls = press_command(*child, std::nullopt, main, kCheckButton);
  ASSERT_EQ(calls.size(), 1u) << "the run goes to its end";
  std::time_t seconds = 0;
  expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
  expect_log(seconds, "look", {l.paths[1]});
  close_and_expect_exit_zero(*child, main);
  EXPECT_EQ(testsupport::read_file(out_), "") << "nothing reaches the helper's";
}

TEST_F(WineTest, WithoutItsTclFolderStartUpFailsWithCodeOne) {
  const fs::path copy = fs::path(root_.path()) / "shipped";
  fs::create_directories(copy);
  for (const char *f : {"dedupe.exe", "tcl86.dll", "tk86.dll"})
    fs::copy_file(ship_dir() / f, copy / f);
  fs::copy(ship_dir() / "tk", copy / "tk", fs::copy_options::recursive);
  auto child = start({}, copy / "dedupe.exe");
  bool window_seen = false;
  testsupport::poll_until(deadline_, [&] {
    window_seen = window_seen || !x_->find(child->pid(), kTitle).empty();
    return !child->running();
  });
  EXPECT_TRUE(exited_with(child->wait_until(deadline_), 1));
  EXPECT_FALSE(window_seen);
  const std::string err = err_text();
  EXPECT_NE(err.find("start-up failed"), std::string::npos) << err;
  EXPECT_NE(err.find("init.tcl"), std::string::npos)
      << "the report names what is missing:\n"
      << err;
  EXPECT_EQ(testsupport::read_file(out_), "");
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
}

TEST_F(WineTest, ReadOnlyLaterCopyStopsTheRunAndTheLogSaysNothingWent) {
  for (const char *n : {"r1", "r2", "r3"})
    testsupport::write_file(folder_ / n, "ro");
  const Listed l = listed(folder_);
  ASSERT_EQ(l.names.size(), 3u);
  // Read-only as Windows has it: the attribute.
  helper({"readonly", l.paths[1]});
  auto child = start();
  XWindow main = wait_main_window(*child, child->pid());
  ASSERT_NE(main, 0u);
  type_folder(main);
  click(main, kRemoveButton);
  const bool reported = testsupport::poll_until(deadline_, [&] {
    return err_text().find("read-only") != std::string::npos;
  });
  EXPECT_TRUE(reported) << err_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(x_->find(child->pid(), kBoxTitle).empty());
  EXPECT_FALSE(fs::exists(record_)) << "no viewer for a run that stopped";
  ASSERT_EQ(log_files().size(), 1u);
  // The pass stopped at the first copy, before any deletion: the log, which
  // names what went, keeps its first line alone.
  const std::string log = testsupport::read_file(log_files()[0]);
  EXPECT_EQ(log.find("\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("del", 0), 0u) << log;
  EXPECT_TRUE(fs::exists(folder_ / l.names[0]));
  EXPECT_TRUE(fs::exists(folder_ / l.names[1]));
  EXPECT_TRUE(fs::exists(folder_ / l.names[2]));
  close_and_expect_exit_zero(*child, main);
}

// The frame's close during the deletion pass stops it: copies under way
// finish, no new one starts, the process ends by itself with code 0 and no
// box, and the log, rewritten, names exactly the files that went. Enough
// pairs that the pass outlasts the test's reaction many times over.
TEST_F(WineTest,
       ClosingTheWindowDuringTheDeletionsStopsThemAndTheLogSaysWhatWent) {
  constexpr size_t kPairs = 4000;
  std::set<std::string> contents;
  for (size_t i = 0; i < kPairs; ++i) {
    const std::string text = "content " + std::to_string(i);
    testsupport::write_file(folder_ / ("k" + std::to_string(i)), text);
    testsupport::write_file(folder_ / ("c" + std::to_string(i)), text);
    contents.insert(text);
  }
  const auto names_in = [](const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder))
      names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = names_in(folder_);
  ASSERT_EQ(before.size(), 2 * kPairs);

  auto child = start();
  XWindow main = wait_main_window(*child, child->pid());
  ASSERT_NE(main, 0u);
  type_folder(main);
  click(main, kRemoveButton);
  // The first file gone: the pass is under way.
  const bool deleting = testsupport::poll_until(deadline_, [&] {
    return !child->running() || names_in(folder_).size() < before.size();
  });
  ASSERT_TRUE(deleting && child->running()) << err_text();
  x_->send_delete_window(main);
  const auto closed = Clock::now();
  bool box_seen = false;
  testsupport::poll_until(closed + 5s, [&] {
    box_seen = box_seen || !x_->find(child->pid(), kBoxTitle).empty();
    return !child->running();
  });
  const auto status = child->wait_until(closed + 5s);
  const auto took = Clock::now() - closed;
  EXPECT_TRUE(exited_with(status, 0)) << "within 5 s of the close; stderr:\n"
                                      << err_text();
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(box_seen) << "no completion box after a close";
  EXPECT_FALSE(fs::exists(record_)) << "no viewer after a close";
  if (!status) {
    child->kill_now();
    return; // the folder would still be changing
  }

  const std::set<std::string> after = names_in(folder_);
  std::set<std::string> left;
  for (const std::string &n : after) {
    EXPECT_NE(n.rfind(".dedupe-", 0), 0u) << n << " is left in the folder";
    if (fs::is_regular_file(folder_ / n))
      left.insert(testsupport::read_file(folder_ / n));
  }
  EXPECT_EQ(left, contents) << "every content is still in some file";
  std::vector<std::string> gone;
  for (const std::string &n : before)
    if (!after.count(n))
      gone.push_back(win(folder_) + "/" + n);
  EXPECT_LT(gone.size(), kPairs) << "the pass did not stop";

  ASSERT_EQ(log_files().size(), 1u);
  const std::string log = testsupport::read_file(log_files()[0]);
  EXPECT_EQ(log.rfind("del", 0), 0u) << log.substr(0, 200);
  std::vector<std::string> named;
  for (size_t at = log.find("\r\n"); at != std::string::npos;) {
    const size_t next = log.find("\r\n", at + 2);
    named.push_back(log.substr(
        at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next;
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end())
      << "a file named twice";
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(named, gone) << "the log names exactly the files that went";

  // No failure to report, none of a box that could not be shown or of an
  // application already destroyed, and no copy kept.
  EXPECT_EQ(err_text(), "");
}

// A copy of the shipped folder to break: the program and its two DLLs
// copied, the script folders linked.
fs::path copy_of_ship(const fs::path &to) {
  fs::create_directories(to);
  for (const char *f : {"dedupe.exe", "tcl86.dll", "tk86.dll"})
    fs::copy_file(ship_dir() / f, to / f);
  for (const char *d : {"tcl", "tk"})
    fs::create_directory_symlink(ship_dir() / d, to / d);
  return to / "dedupe.exe";
}

// The system's loader would stop the program before its first line, with a
// dialog of its own, had it to find the DLLs: they are loaded at start-up,
// from the program folder only, and a failure is reported as any other.
TEST_F(WineTest, ALibraryThatCannotBeLoadedEndsStartUpWithCodeOneAndNoDialog) {
  enum class Broken { removed, renamed, no_library, another_library };
  const struct {
    const char *dll;
    Broken how;
    const char *reported; // besides the DLL's path
  } cases[] = {
      {"tcl86.dll", Broken::removed, "cannot load"},
      {"tk86.dll", Broken::removed, "cannot load"},
      {"tcl86.dll", Broken::renamed, "cannot load"},
      {"tk86.dll", Broken::renamed, "cannot load"},
      {"tcl86.dll", Broken::no_library, "cannot load"},
      {"tk86.dll", Broken::no_library, "cannot load"},
      {"tcl86.dll", Broken::another_library, "no entry point Tcl_"},
      {"tk86.dll", Broken::another_library, "no entry point Tk_Init"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.dll) + " case " + std::to_string(n));
    const fs::path folder =
        fs::path(root_.path()) / ("broken" + std::to_string(++n));
    const fs::path exe = copy_of_ship(folder);
    const fs::path dll = folder / c.dll;
    switch (c.how) {
    case Broken::removed:
      // Where the system's own search would find it: the working directory.
      fs::rename(dll, cwd_ / c.dll);
      break;
    case Broken::renamed:
      fs::rename(dll, folder / (std::string(c.dll) + ".old"));
      break;
    case Broken::no_library:
      testsupport::write_file(dll, "MZ and then no library at all\n");
      break;
    case Broken::another_library:
      fs::copy_file(folder / (c.dll == std::string("tcl86.dll") ? "tk86.dll"
                                                                : "tcl86.dll"),
                    dll, fs::copy_options::overwrite_existing);
      break;
    }
    const auto before = x_->viewable_toplevels();
    auto child = start({}, exe);
    bool window_seen = false;
    testsupport::poll_until(deadline_, [&] {
      for (XWindow w : x_->viewable_toplevels())
        window_seen = window_seen || std::find(before.begin(), before.end(),
                                               w) == before.end();
      return !child->running();
    });
    EXPECT_TRUE(exited_with(child->wait_until(deadline_), 1));
    EXPECT_FALSE(window_seen) << "no window, no dialog";
    const std::string err = err_text();
    EXPECT_NE(err.find("start-up failed"), std::string::npos) << err;
    // In the program folder's short form, which the program takes.
    const std::string shown =
        lines_of(helper({"short", win(folder)})).at(0) + "\\" + c.dll;
    EXPECT_NE(err.find(shown), std::string::npos) << err;
    EXPECT_NE(err.find(c.reported), std::string::npos) << err;
    EXPECT_EQ(testsupport::read_file(out_), "");
    EXPECT_FALSE(fs::exists(cwd_ / "log"));
    fs::remove(cwd_ / c.dll);
  }
}

// Files planted for one test, removed at its end: some lie in the wine
// prefix, which the tests share.
class Planted {
public:
  Planted() = default;
  Planted(const Planted &) = delete;
  Planted &operator=(const Planted &) = delete;
  ~Planted() {
    std::error_code ec;
    for (const fs::path &p : made_)
      fs::remove_all(p, ec);
  }
  // Writes `content` to `file`; the folders it had to make go at the end.
  void file(const fs::path &file, const std::string &content) {
    fs::path top = file.parent_path();
    while (!top.parent_path().empty() && !fs::exists(top.parent_path()))
      top = top.parent_path();
    if (!fs::exists(top))
      made_.push_back(top);
    fs::create_directories(file.parent_path());
    testsupport::write_file(file, content);
    made_.push_back(file);
  }

private:
  std::vector<fs::path> made_;
};

// Where the Windows build's libraries would look for their own files, as
// scripts/win-deps.sh compiles them in: C:\Program Files\dedupe.
fs::path compiled_in() {
  return prefix() / "drive_c" / "Program Files" / "dedupe";
}

// libcrypto reads no configuration file: not the one OPENSSL_CONF names, not
// the one at the folder compiled into it. Each would name a provider module
// that libcrypto would load, and ask for it by default. What the program
// opens is seen in wine's file trace, which shows every file opened or looked
// at by name.
TEST_F(WineTest, LibcryptoReadsNoConfigurationFileAndLoadsNoModule) {
  const fs::path planted_dir = fs::path(root_.path()) / "planted";
  const std::string config = "openssl_conf = planted_init\n"
                             "[planted_init]\n"
                             "providers = planted_providers\n"
                             "alg_section = planted_algorithms\n"
                             "[planted_providers]\n"
                             "planted = planted_module\n"
                             "[planted_module]\n"
                             "module = " +
                             win(planted_dir / "planted-provider.dll") +
                             "\n"
                             "activate = 1\n"
                             "[planted_algorithms]\n"
                             "default_properties = provider=planted\n";
  Planted planted;
  planted.file(planted_dir / "planted-openssl.cnf", config);
  planted.file(compiled_in() / "openssl" / "ssl" / "openssl.cnf", config);
  // The module is no library: were it loaded, the load would fail, and the
  // trace would still show it opened.
  planted.file(planted_dir / "planted-provider.dll", "MZ planted\n");
  testsupport::write_file(folder_ / "twin one.txt", "twin\n");
  testsupport::write_file(folder_ / "twin two.txt", "twin\n");
  const Listed l = listed(folder_);
  auto child =
      start({{"OPENSSL_CONF", win(planted_dir / "planted-openssl.cnf")},
             {"OPENSSL_MODULES", win(planted_dir)},
             {"WINEDEBUG", "-all,+file"}});
  XWindow main = wait_main_window(*child, child->pid());
  ASSERT_NE(main, 0u) << err_text().substr(0, 4000);
  const auto calls = press_command(*child, child->pid(), main, kCheckButton);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testsupport::read_file(out_), l.file_list());
  close_and_expect_exit_zero(*child, main);
  // Each file opened or looked up by name, in one line or more of the trace;
  // the lines that list a folder's entries, as wine does to match a name's
  // case, open nothing.
  std::vector<std::string> touched;
  bool folder_read = false;
  for (const std::string &line : lines_of(err_text())) {
    if (line.find("append_entry") != std::string::npos)
      continue;
    folder_read = folder_read || line.find("twin one.txt") != std::string::npos;
    for (const char *name : {"planted", "openssl.cnf", "ossl-modules"})
      if (line.find(name) != std::string::npos)
        touched.push_back(line.substr(0, 300));
  }
  ASSERT_TRUE(folder_read) << "the trace shows the folder's files read";
  EXPECT_EQ(touched, std::vector<std::string>{});
}

// Tcl and Tk take their scripts from where the start-up points them, the
// program folder (or the user's TCL_LIBRARY), and from nowhere else: not from
// the folders beside and above the program's, nor from the folder compiled
// into tcl86.dll, where another user may have put them. Planted scripts there
// would end the program with code 7.
TEST_F(WineTest, TclScriptsComeOnlyFromWhereTheStartUpPointsTcl) {
  const fs::path above = fs::path(root_.path()) / "planted";
  const fs::path exe = copy_of_ship(above / "app");
  Planted planted;
  const std::string ends = "exit 7\n";
  for (const fs::path &dir :
       {above / "lib" / "tcl8.6", fs::path(root_.path()) / "lib" / "tcl8.6",
        above / "library", fs::path(root_.path()) / "library",
        compiled_in() / "tcl" / "lib" / "tcl8.6"})
    planted.file(dir / "init.tcl", ends);
  // Packages and modules in the lib folder above the program's, which Tcl
  // puts on its paths: a newer msgcat, and an index that any package's
  // search would read.
  planted.file(above / "lib" / "tcl8" / "8.6" / "msgcat-99.0.tm", ends);
  planted.file(above / "lib" / "planted" / "pkgIndex.tcl", ends);
  planted.file(above / "lib" / "pkgIndex.tcl", ends);

  {
    SCOPED_TRACE("the program folder's tcl folder missing");
    fs::remove(above / "app" / "tcl");
    auto child = start({}, exe);
    EXPECT_TRUE(exited_with(child->wait_until(deadline_), 1)) << err_text();
    EXPECT_NE(err_text().find("init.tcl"), std::string::npos) << err_text();
    fs::create_directory_symlink(ship_dir() / "tcl", above / "app" / "tcl");
  }
  {
    SCOPED_TRACE("the program folder whole");
    remove_record_and_logs();
    testsupport::write_file(folder_ / "only.txt", "alone\n");
    auto child = start({}, exe);
    XWindow main = wait_main_window(*child, child->pid());
    ASSERT_NE(main, 0u) << err_text();
    const auto calls = press_command(*child, child->pid(), main, kCheckButton);
    ASSERT_EQ(calls.size(), 1u) << err_text();
    EXPECT_EQ(testsupport::read_file(out_), win(folder_) + "/only.txt\n");
    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(err_text(), "");
  }
}

// Names in wine's dosdevices for one test: a drive letter or a share, each a
// link to a folder of the test.
class DosDevice {
public:
  DosDevice(const fs::path &name, const fs::path &target)
      : link_(prefix() / "dosdevices" / name) {
    fs::create_directories(link_.parent_path());
    fs::remove(link_);
    fs::create_directory_symlink(target, link_);
  }
  DosDevice(const DosDevice &) = delete;
  DosDevice &operator=(const DosDevice &) = delete;
  ~DosDevice() { fs::remove(link_); }

private:
  fs::path link_;
};

// Every regular file below `top`, with its content.
std::map<fs::path, std::string> tree(const fs::path &top) {
  std::map<fs::path, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path()] = testsupport::read_file(e.path());
  return files;
}

// The program's paths are the typed text, "/" and the name: for a bare drive
// that is the root, whatever folder Windows takes the drive alone for (its
// current one). What is listed, logged and deleted must be the same files.
TEST_F(WineTest, DriveAndShareTextsDeleteTheCopiesTheLogNames) {
  const fs::path drive = fs::path(root_.path()) / "drive";
  for (const char *dir : {"docs/inner", "shared"})
    fs::create_directories(drive / dir);
  // Each folder has a copy of its own; a wrong folder deletes a wrong one.
  for (const fs::path &dir :
       {drive, drive / "docs", drive / "docs" / "inner", drive / "shared"}) {
    const std::string tag = dir.filename().string();
    testsupport::write_file(dir / ("first " + tag), "twin " + tag);
    testsupport::write_file(dir / ("second " + tag), "twin " + tag);
    testsupport::write_file(dir / ("other " + tag), "alone " + tag);
  }
  const DosDevice q("q:", drive);
  const DosDevice share(fs::path("unc") / "dedupe-wine" / "share",
                        drive / "shared");
  const struct {
    std::string text;
    fs::path folder;
  } cases[] = {
      {"Q:", drive},
      {"Q:inner", drive / "docs" / "inner"},
      {"\\\\dedupe-wine\\share", drive / "shared"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    remove_record_and_logs();
    const Listed l = listed(c.folder, c.text);
    ASSERT_EQ(l.names.size(), c.folder == drive ? 5u : 3u);
    const std::vector<std::string> copies = expected_copies(c.folder, l);
    ASSERT_EQ(copies.size(), 1u);
    auto before = tree(drive);
    std::string out;
    for (size_t i = 0; i < l.names.size(); ++i)
      if (fs::is_regular_file(c.folder / l.names[i]))
        out += l.paths[i] + "\n";
    typed_folder_ = c.text;
    // Q:'s current folder is Q:\docs, which is not what "Q:" "/" names.
    const std::time_t from = std::time(nullptr);
    auto child = start({}, {}, Through{false, {{"=Q:", "Q:\\docs"}}});
    XWindow main = wait_main_window(*child, std::nullopt);
    ASSERT_NE(main, 0u);
    const auto calls = press_command(*child, std::nullopt, main, kRemoveButton);
    ASSERT_EQ(calls.size(), 1u) << "stderr:\n" << err_text();
    std::time_t seconds = 0;
    expect_log_argument(calls[0], from, std::time(nullptr), &seconds);
    expect_log(seconds, "del", copies);
    EXPECT_EQ(testsupport::read_file(out_), out);
    for (size_t i = 0; i < l.names.size(); ++i)
      if (l.paths[i] == copies[0])
        before.erase(c.folder / l.names[i]);
    EXPECT_EQ(tree(drive), before) << "exactly the copy named is gone";
    close_and_expect_exit_zero(*child, main);
    EXPECT_EQ(err_text(), "");
  }
}

// A folder and names past 260 characters: listed, read and deleted.
TEST_F(WineTest, CopiesPastTheOldLimitOfPathsAreFoundAndDeleted) {
  fs::path deep = folder_;
  while (win(deep).size() <= 300)
    deep /= std::string(60, 'L');
  fs::create_directories(deep);
  testsupport::write_file(deep / std::string(200, 'n'), "twin");
  testsupport::write_file(deep / std::string(200, 'm'), "twin");
  testsupport::write_file(deep / "short", "other");
  typed_folder_ = win(deep);
  const Listed l = listed(deep);
  const std::vector<std::string> copies = expected_copies(deep, l);
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_GT(copies[0].size(), 500u);
  Pressed run;
  press_and_expect_log(kRemoveButton, "del", copies, &run);
  if (!run.viewer_started)
    return;
  EXPECT_EQ(testsupport::read_file(out_), l.file_list());
  EXPECT_EQ(listed_names(deep).size(), 2u);
  for (size_t i = 0; i < l.names.size(); ++i)
    EXPECT_EQ(fs::exists(deep / l.names[i]), l.paths[i] != copies[0]);
  close_and_expect_exit_zero(*run.child, run.main);
  EXPECT_EQ(err_text(), "");
}

TEST(WineProgram, VersionRecordSaysOneZeroZeroZero) {
  if (ship_dir().empty() || prefix().empty())
    GTEST_SKIP() << "no Windows build and wine prefix given";
  EXPECT_EQ(helper({"version", win(ship_dir() / "dedupe.exe")}),
            "1.0.0.0 1.0.0.0\n");
}

} // namespace
