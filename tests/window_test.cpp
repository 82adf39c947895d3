// The main window and both commands in a real Tk window on an X server.
#include "app/progress.h"
#include "app/startup.h"
#include "app/window.h"
#include "base/utf8.h"
#include "scan/listing.h"
#include "scan/scan.h"
#include "support/core.h"
#include "support/files.h"
#include "support/odd_fs.h"
#include "tk/tcl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using tk::str;

namespace {

std::string self_path;
fs::path viewer_dir;

std::string tcl(std::initializer_list<tk::Obj> words) {
  return tk::call(app::interp, words).str();
}

// Test-only scripts: fixed text, never built from paths.
std::string script(const char *text) {
  if (Tcl_EvalEx(app::interp, text, -1, TCL_EVAL_GLOBAL) != TCL_OK)
    tk::throw_error(app::interp);
  return Tcl_GetStringResult(app::interp);
}

double tcl_double(std::initializer_list<tk::Obj> words) {
  return std::stod(tcl(words));
}

// Listing order is the file system's; expectations follow it.
std::vector<std::string> listed_paths(const std::string &folder) {
  std::vector<std::string> paths;
  for (const scan::File &f : testsupport::list_regular_files(folder))
    paths.push_back(f.path());
  return paths;
}

std::string today() {
  char buf[32];
  std::time_t t = std::time(nullptr);
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
  return buf;
}

// What one press on a command button left behind.
struct Press {
  bool box_seen = false;
  int boxes = 0;
  std::string box_title, box_message, box_button;
  bool viewer_ran_before_box = false;
  std::string out, err;
  std::vector<std::string> viewer_args;
};

Press *current_press = nullptr;
intptr_t press_count = 0;

// Closes the completion box the moment it exists, noting what it said; a poll
// left over from an earlier press stops itself.
void close_box(ClientData which);
// Timer callbacks run inside Tcl's C code, which no exception may cross.
void close_box_when_shown(ClientData which) {
  try {
    close_box(which);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "box poll: %s\n", e.what());
  }
}

void close_box(ClientData which) {
  if (reinterpret_cast<intptr_t>(which) != press_count || !current_press)
    return;
  Press &p = *current_press;
  if (tcl({str("winfo"), str("exists"), str(".__tk__messagebox")}) == "1") {
    ++p.boxes;
    p.box_seen = true;
    p.box_title = tcl({str("wm"), str("title"), str(".__tk__messagebox")});
    p.box_message =
        tcl({str(".__tk__messagebox.msg"), str("cget"), str("-text")});
    p.box_button =
        tcl({str(".__tk__messagebox.ok"), str("cget"), str("-text")});
    p.viewer_ran_before_box |= p.boxes == 1 && fs::exists(viewer_dir / "calls");
    // Poll on while the press runs: a run nested in it shows a box too.
    Tcl_CreateTimerHandler(5, close_box_when_shown, which);
    tcl({str(".__tk__messagebox.ok"), str("invoke")});
    return;
  }
  Tcl_CreateTimerHandler(5, close_box_when_shown, which);
}

class Capture {
public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd);
    file_ = std::tmpfile();
    dup2(fileno(file_), fd);
  }
  std::string finish() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
      s.append(buf, n);
    std::fclose(file_);
    return s;
  }

private:
  int fd_, saved_;
  std::FILE *file_;
};

// Presses a button the way Tk does for a click, with `folder` in the entry.
Press press(const char *button, const std::string &folder) {
  Press p;
  current_press = &p;
  fs::remove(viewer_dir / "calls");
  tk::set_var(app::interp, app::varF_1, tk::text(folder));
  Tcl_CreateTimerHandler(5, close_box_when_shown,
                         reinterpret_cast<ClientData>(++press_count));
  Capture out(1), err(2);
  tcl({str(button), str("invoke")});
  p.err = err.finish();
  p.out = out.finish();
  current_press = nullptr;
  // The viewer is not waited for by the program; give it time to record.
  for (int i = 0; p.box_seen && i < 300 && !fs::exists(viewer_dir / "calls");
       ++i)
    usleep(10000);
  usleep(p.box_seen ? 20000 : 0);
  // No record: the viewer was not started.
  std::string calls = fs::exists(viewer_dir / "calls")
                          ? read_file(viewer_dir / "calls")
                          : std::string();
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);)
    p.viewer_args.push_back(line);
  return p;
}

// Each test works in a scratch working directory of its own, where ./log goes.
class Window : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_);
  }
  void TearDown() override {
    if (old_cwd_.empty()) // skipped before SetUp
      return;
    fs::current_path(old_cwd_);
  }
  std::vector<fs::path> logs() const {
    std::vector<fs::path> v;
    if (fs::is_directory(cwd_ / "log"))
      for (auto &e : fs::directory_iterator(cwd_ / "log"))
        v.push_back(e.path());
    return v;
  }
  std::string only_log() const {
    auto v = logs();
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? "" : read_file(v[0]);
  }

  // In TMPDIR, resolved: the program reports the working directory as the
  // system resolves it.
  TempDir cwd_dir_{"dedupe-window"}, folder_dir_{"dedupe-window"};
  fs::path old_cwd_, cwd_ = cwd_dir_.path(), folder_ = folder_dir_.path();
};

// --- The window as start-up leaves it -------------------------------------

TEST(MainWindow, TitleSizePositionAndAttributes) {
  tcl({str("update")});
  EXPECT_EQ(tcl({str("wm"), str("title"), str(".")}), "重复文件删除工具");
  int sw = std::stoi(tcl({str("winfo"), str("screenwidth"), str(".")}));
  int sh = std::stoi(tcl({str("winfo"), str("screenheight"), str(".")}));
  EXPECT_EQ(tcl({str("wm"), str("geometry"), str(".")}),
            app::geometry_text(sw, sh, 500, 250));
  EXPECT_EQ(tcl({str("wm"), str("resizable"), str(".")}), "0 0");
  EXPECT_DOUBLE_EQ(
      tcl_double({str("wm"), str("attributes"), str("."), str("-alpha")}), 0.8);
  EXPECT_EQ(tcl({str("winfo"), str("width"), str(".")}), "500");
  EXPECT_EQ(tcl({str("winfo"), str("height"), str(".")}), "250");
  EXPECT_EQ(tcl({str("font"), str("actual"), str("ft"), str("-size")}), "8");
  EXPECT_EQ(tcl({str("font"), str("configure"), str("ft"), str("-family")}),
            "SourceHanSansCN-Bold");
  // Points as at 96 dpi, whatever the screen says.
  // Tk keeps the screen's width in whole millimetres: it reads back rounded.
  EXPECT_NEAR(tcl_double({str("tk"), str("scaling")}), 96.0 / 72.0, 0.005);
}

TEST(MainWindow, WidgetsInCreationOrderAtTheirPlaces) {
  tcl({str("update")});
  struct Expect {
    const char *path, *cls;
    double x, y;
    int width, height; // 0: natural size
    const char *text;
    bool uses_ft;
  };
  const Expect widgets[] = {
      {".versionLabel", "Label", 150, 187.5, 0, 0,
       "版本：1.0.0.0\ndedupe 1.0.0.0\nman dedupe", true},
      {".lF_1", "Label", 25, 37.5, 0, 0, "选择整理路径：", true},
      {".enF_1", "Entry", 115, 37.5, 270, 0, nullptr, false},
      {".folderButton", "Button", 390, 37.5, 80, 25, "选择路径", true},
      {".btn", "Button", 440, 200, 0, 0, "去重", true},
      {".btn1", "Button", 390, 200, 0, 0, "查重", true},
      {".progressbarTwo", "TProgressbar", 25, 162.5, 450, 7, nullptr, false},
      {".progressbarOne", "TProgressbar", 25, 137.5, 450, 7, nullptr, false},
  };
  std::string children;
  for (const Expect &w : widgets) {
    SCOPED_TRACE(w.path);
    children += (children.empty() ? "" : " ") + std::string(w.path);
    EXPECT_EQ(tcl({str("winfo"), str("class"), str(w.path)}), w.cls);
    EXPECT_EQ(tcl({str("winfo"), str("manager"), str(w.path)}), "place");
    EXPECT_NEAR(tcl_double({str("winfo"), str("x"), str(w.path)}), w.x, 0.5);
    EXPECT_NEAR(tcl_double({str("winfo"), str("y"), str(w.path)}), w.y, 0.5);
    if (w.width) {
      EXPECT_EQ(tcl({str("winfo"), str("width"), str(w.path)}),
                std::to_string(w.width));
    }
    if (w.height) {
      EXPECT_EQ(tcl({str("winfo"), str("height"), str(w.path)}),
                std::to_string(w.height));
    }
    if (w.text) {
      EXPECT_EQ(tcl({str(w.path), str("cget"), str("-text")}), w.text);
    }
    if (std::string(w.cls) != "TProgressbar") {
      EXPECT_EQ(tcl({str(w.path), str("cget"), str("-font")}) == "ft",
                w.uses_ft);
    }
  }
  // Creation order is stacking order; no status label exists before a run,
  // and nothing that start-up made to ready the box is left.
  EXPECT_EQ(tcl({str("winfo"), str("children"), str(".")}).rfind(children, 0),
            0u);
  EXPECT_EQ(tcl({str("winfo"), str("children"), str(".")}), children);
  EXPECT_EQ(tcl({str(".folderButton"), str("cget"), str("-command")}),
            "select_folder1");
  EXPECT_EQ(tcl({str(".btn"), str("cget"), str("-command")}), "delfile");
  EXPECT_EQ(tcl({str(".btn1"), str("cget"), str("-command")}), "inspect");
}

TEST(MainWindow, EntryAndFolderTextAreBoundBothWays) {
  tk::set_var(app::interp, app::varF_1, str("/some/where"));
  EXPECT_EQ(tcl({str(".enF_1"), str("get")}), "/some/where");
  tcl({str(".enF_1"), str("insert"), str("end"), str("/else")});
  EXPECT_EQ(tk::get_var(app::interp, app::varF_1).str(), "/some/where/else");
  tcl({str(".enF_1"), str("delete"), str("0"), str("end")});
  EXPECT_EQ(tk::get_var(app::interp, app::varF_1).str(), "");
}

TEST(Refresh, DueAfterFirstAndLastFileAndEvery15Milliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    size_t position, count;
    milliseconds since;
    bool due;
  } cases[] = {{0, 1, milliseconds(0), true},  {0, 5, milliseconds(0), true},
               {4, 5, milliseconds(0), true},  {1, 5, milliseconds(14), false},
               {2, 5, milliseconds(15), true}, {3, 5, milliseconds(900), true}};
  for (const Case &c : cases)
    EXPECT_EQ(app::refresh_due(c.position, c.count, c.since), c.due)
        << c.position << " of " << c.count << " after " << c.since.count();
}

// --- Folder choice ----------------------------------------------------------

// Answers the directory chooser like a user: types `answer` and presses OK
// (twice, as the chooser first moves into a typed folder), or cancels.
std::string chooser_answer;
// What the chooser said: its title and its two buttons.
std::vector<std::string> chooser_texts;
void answer_chooser(ClientData) {
  if (tcl({str("winfo"), str("exists"), str(".__tk_choosedir")}) != "1") {
    Tcl_CreateTimerHandler(10, answer_chooser, nullptr);
    return;
  }
  chooser_texts = {
      tcl({str("wm"), str("title"), str(".__tk_choosedir")}),
      tcl({str(".__tk_choosedir.contents.f2.ok"), str("cget"), str("-text")}),
      tcl({str(".__tk_choosedir.contents.f2.cancel"), str("cget"),
           str("-text")})};
  if (chooser_answer.empty()) {
    tcl({str(".__tk_choosedir.contents.f2.cancel"), str("invoke")});
    return;
  }
  tcl({str(".__tk_choosedir.contents.f2.ent"), str("delete"), str("0"),
       str("end")});
  tcl({str(".__tk_choosedir.contents.f2.ent"), str("insert"), str("0"),
       tk::text(chooser_answer)});
  tcl({str(".__tk_choosedir.contents.f2.ok"), str("invoke")});
  if (tcl({str("winfo"), str("exists"), str(".__tk_choosedir")}) == "1" &&
      tcl({str("winfo"), str("ismapped"), str(".__tk_choosedir")}) == "1")
    tcl({str(".__tk_choosedir.contents.f2.ok"), str("invoke")});
}

std::string choose(const std::string &answer) {
  chooser_answer = answer;
  Tcl_CreateTimerHandler(10, answer_chooser, nullptr);
  tcl({str(".folderButton"), str("invoke")});
  return tk::utf8_bytes(app::interp, tk::get_var(app::interp, app::varF_1));
}

TEST(FolderChoice, ChoiceReplacesTextAndCancelEmptiesIt) {
  const TempDir dir_a("dedupe-window"), dir_b("dedupe-window");
  fs::path a = dir_a.path(), b = dir_b / "文件夹 [x]";
  fs::create_directory(b);
  tk::set_var(app::interp, app::varF_1, str("typed before"));
  chooser_texts.clear();
  EXPECT_EQ(choose(a.string()), a.string());
  // In the window's language whatever the process locale (C in the tests).
  EXPECT_EQ(chooser_texts,
            (std::vector<std::string>{"选择文件夹", "确定", "取消"}));
  EXPECT_EQ(tcl({str(".enF_1"), str("get")}), a.string());
  EXPECT_EQ(choose(b.string()), b.string());
  EXPECT_EQ(choose(""), "");
  EXPECT_EQ(tcl({str(".enF_1"), str("get")}), "");
}

// --- Progress display ------------------------------------------------------

// What the window held at each refresh, recorded by wrapping `update`.
struct Refresh {
  std::string status;
  double one, one_max, two;
  int labels;
};

std::vector<Refresh> refreshes;
// Run at the refresh after the last file: every fingerprint is taken, and
// what follows (the search, the log, the deletions) handles no event.
std::function<void()> at_last_refresh;

int record_refresh(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]) {
  // The completion box refreshes the window for itself; that is not ours.
  if (tcl({str("winfo"), str("exists"), str(".__tk__messagebox")}) == "1")
    return TCL_OK;
  Refresh r;
  r.status = tk::get_var(app::interp, "str0").str();
  r.one = tcl_double({str(".progressbarOne"), str("cget"), str("-value")});
  r.one_max =
      tcl_double({str(".progressbarOne"), str("cget"), str("-maximum")});
  r.two = tcl_double({str(".progressbarTwo"), str("cget"), str("-value")});
  r.labels = 0;
  std::istringstream kids(tcl({str("winfo"), str("children"), str(".")}));
  for (std::string k; kids >> k;)
    r.labels += k == ".status";
  refreshes.push_back(r);
  if (at_last_refresh && r.one == r.one_max) {
    at_last_refresh();
    at_last_refresh = nullptr;
  }
  return TCL_OK;
}

class Progress : public Window {
protected:
  void SetUp() override {
    Window::SetUp();
    refreshes.clear();
    Tcl_CreateObjCommand(app::interp, "::dedupe_test::record", record_refresh,
                         nullptr, nullptr);
    script("rename ::update ::dedupe_test::update;"
           "proc ::update args {::dedupe_test::record;"
           " ::dedupe_test::update {*}$args}");
  }
  void TearDown() override {
    script("rename ::update {}; rename ::dedupe_test::update ::update");
    Window::TearDown();
  }
  void expect_final(double files) {
    EXPECT_DOUBLE_EQ(
        tcl_double({str(".progressbarOne"), str("cget"), str("-value")}),
        files);
    EXPECT_DOUBLE_EQ(
        tcl_double({str(".progressbarOne"), str("cget"), str("-maximum")}),
        files);
    EXPECT_DOUBLE_EQ(
        tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 2);
    EXPECT_DOUBLE_EQ(
        tcl_double({str(".progressbarTwo"), str("cget"), str("-maximum")}), 2);
  }
};

TEST_F(Progress, EachRefreshShowsTheFileJustDoneAndItsCount) {
  for (size_t count : {3u, 40u}) {
    SCOPED_TRACE(count);
    refreshes.clear();
    for (auto &e : fs::directory_iterator(folder_))
      fs::remove(e.path());
    for (size_t i = 0; i < count; ++i)
      write_file(folder_ / ("f" + std::to_string(i)), std::to_string(i));
    auto paths = listed_paths(folder_);
    Press p = press(".btn1", folder_);
    ASSERT_TRUE(p.box_seen) << p.err;
    // Always after the first and the last file; in between as time allows.
    ASSERT_GE(refreshes.size(), 2u);
    EXPECT_DOUBLE_EQ(refreshes.front().one, 1);
    EXPECT_DOUBLE_EQ(refreshes.back().one, double(count));
    double previous = 0;
    for (const Refresh &r : refreshes) {
      SCOPED_TRACE(r.one);
      EXPECT_GT(r.one, previous);
      previous = r.one;
      EXPECT_EQ(r.status,
                "loading..\n" + paths[static_cast<size_t>(r.one) - 1]);
      EXPECT_DOUBLE_EQ(r.one_max, double(count));
      EXPECT_DOUBLE_EQ(r.two, 0);
      EXPECT_EQ(r.labels, 1);
    }
    EXPECT_EQ(tk::get_var(app::interp, "str0").str(), "run");
    expect_final(double(count));
  }
  // The label sits where the status band is, as wide as the bars.
  tcl({str("update")});
  EXPECT_EQ(tcl({str("winfo"), str("x"), str(".status")}), "25");
  EXPECT_EQ(tcl({str("winfo"), str("y"), str(".status")}), "100");
  EXPECT_EQ(tcl({str("winfo"), str("width"), str(".status")}), "450");
  EXPECT_EQ(tcl({str(".status"), str("cget"), str("-font")}), "ft");
}

TEST_F(Progress, ACopyChangedAfterItsFingerprintIsKeptAndTheLogNamesWhatWent) {
  for (const char *n : {"c1", "c2", "c3"})
    write_file(folder_ / n, "same");
  const auto paths = listed_paths(folder_);
  at_last_refresh = [&] {
    usleep(20000); // past the file system's clock tick
    write_file(paths[2], "SAME");
  };
  Press p = press(".btn", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  EXPECT_NE(p.err.find("kept '" + paths[2] + "'"), std::string::npos) << p.err;
  EXPECT_EQ(read_file(paths[2]), "SAME");
  EXPECT_FALSE(fs::exists(paths[1]));
  // The plan named both copies; the log left names the one that went.
  EXPECT_EQ(only_log(), "del" + today() + "\r\n" + paths[1]);
  ASSERT_EQ(p.viewer_args.size(), 1u);
}

TEST_F(Progress, OneFileThenNoFilesKeepsThePreviousStatus) {
  write_file(folder_ / "only", "x");
  Press one = press(".btn1", folder_);
  ASSERT_TRUE(one.box_seen) << one.err;
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].status, "loading..\n" + (folder_ / "only").string());
  EXPECT_DOUBLE_EQ(refreshes[0].one, 1);
  EXPECT_DOUBLE_EQ(refreshes[0].two, 0);
  expect_final(1);

  refreshes.clear();
  fs::remove(folder_ / "only");
  fs::create_directory(folder_ / "sub");
  Press none = press(".btn1", folder_);
  ASSERT_TRUE(none.box_seen) << none.err;
  EXPECT_TRUE(refreshes.empty());
  EXPECT_EQ(tk::get_var(app::interp, "str0").str(), "run");
  expect_final(0);
  EXPECT_EQ(none.out, "\n");
}

TEST_F(Progress, NameThatIsNotUtf8IsShownWithReplacementCharacters) {
  write_file(folder_ / "caf\xe9 [x]", "1");
  Press p = press(".btn1", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].status,
            "loading..\n" + folder_.string() + "/caf\xEF\xBF\xBD [x]");
}

TEST_F(Progress, ManyRunsShareOneStatusLabel) {
  for (int i = 0; i < 5; ++i)
    write_file(folder_ / std::to_string(i), std::to_string(i));
  press(".btn1", folder_);
  press(".btn1", folder_);
  int labels = 0;
  std::istringstream kids(tcl({str("winfo"), str("children"), str(".")}));
  for (std::string k; kids >> k;)
    labels += k == ".status";
  EXPECT_EQ(labels, 1);
}

// What the window held while a run went on, sampled by a timer: a waiting
// scan services the window, timers included, between its refreshes.
struct Sample {
  std::string status;
  double one, one_max, two;
  size_t refreshes; // how many refreshes the run had made by then
};

std::vector<Sample> samples;
bool sampling = false;

void sample_window(ClientData);
// Timer callbacks run inside Tcl's C code, which no exception may cross.
void sample_window_now(ClientData) {
  try {
    sample_window(nullptr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "sample: %s\n", e.what());
  }
}

void sample_window(ClientData) {
  if (!sampling)
    return;
  samples.push_back(
      {tk::get_var(app::interp, "str0").str(),
       tcl_double({str(".progressbarOne"), str("cget"), str("-value")}),
       tcl_double({str(".progressbarOne"), str("cget"), str("-maximum")}),
       tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}),
       refreshes.size()});
  Tcl_CreateTimerHandler(10, sample_window_now, nullptr);
}

// A big file takes seconds; the window must not look hung meanwhile, nor
// show the previous run's "run" over bars this run has already reset.
TEST_F(Progress, StatusNamesALongFileWhileItIsRead) {
  write_file(folder_ / "small", "x");
  ASSERT_TRUE(press(".btn1", folder_).box_seen);
  ASSERT_EQ(tk::get_var(app::interp, "str0").str(), "run");
  // Two equal files whose every read takes a tenth of a second, as on a slow
  // share: a second or more for the first, many times the moment after which
  // the status names it.
  testsupport::OddFolder slow({"big-a=slow:1048576", "big-b=slow:1048576"});
  if (!slow.problem().empty())
    GTEST_SKIP() << slow.problem();
  const fs::path folder = slow.path();
  auto paths = listed_paths(folder);
  refreshes.clear();
  samples.clear();
  sampling = true;
  Tcl_CreateTimerHandler(10, sample_window_now, nullptr);
  Press p = press(".btn1", folder);
  sampling = false;
  ASSERT_TRUE(p.box_seen) << p.err;
  EXPECT_EQ(p.out, paths[0] + "\n" + paths[1] + "\n");

  // Before the run's first refresh the scan was still on the first file.
  std::vector<Sample> during;
  for (const Sample &s : samples)
    if (s.refreshes == 0)
      during.push_back(s);
  ASSERT_FALSE(during.empty());
  const std::string named = "loading..\n" + paths[0];
  auto first = std::find_if(during.begin(), during.end(),
                            [&](const Sample &s) { return s.status == named; });
  ASSERT_NE(first, during.end())
      << during.size() << " samples, the last status " << during.back().status;
  for (auto s = first; s != during.end(); ++s) {
    EXPECT_EQ(s->status, named);
    EXPECT_DOUBLE_EQ(s->one, 0);
    EXPECT_DOUBLE_EQ(s->one_max, 2);
    EXPECT_DOUBLE_EQ(s->two, 0);
  }
  EXPECT_EQ(tcl({str("winfo"), str("ismapped"), str(".status")}), "1");
  EXPECT_EQ(tcl({str(".status"), str("cget"), str("-textvariable")}), "str0");
  expect_final(2);
  EXPECT_EQ(tk::get_var(app::interp, "str0").str(), "run");
}

// --- The two commands -------------------------------------------------------

TEST_F(Window, CheckListsTheLaterCopyAndChangesNothing) {
  write_file(folder_ / "a.txt", "same");
  write_file(folder_ / "b.txt", "same");
  write_file(folder_ / "c.txt", "other");
  auto paths = listed_paths(folder_);
  std::string a = (folder_ / "a.txt").string(),
              b = (folder_ / "b.txt").string();
  std::string later = std::find(paths.begin(), paths.end(), a) <
                              std::find(paths.begin(), paths.end(), b)
                          ? b
                          : a;
  Press p = press(".btn1", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  EXPECT_EQ(p.box_title, "通知（Tips）");
  EXPECT_EQ(p.box_message, "完成!");
  // Tk's own words follow the process locale unless told; the tests run in
  // the C locale, where they would be English.
  EXPECT_EQ(p.box_button, "确定");
  EXPECT_EQ(only_log(), "look" + today() + "\r\n" + later);
  EXPECT_EQ(p.out, paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n");
  EXPECT_EQ(read_file(a), "same");
  EXPECT_EQ(read_file(b), "same");
  EXPECT_EQ(read_file(folder_ / "c.txt"), "other");
  // The viewer gets the absolute path, and only once the box is closed.
  EXPECT_FALSE(p.viewer_ran_before_box);
  ASSERT_EQ(p.viewer_args.size(), 1u);
  EXPECT_EQ(p.viewer_args[0], logs()[0].string());
  EXPECT_TRUE(fs::path(p.viewer_args[0]).is_absolute());
}

TEST_F(Window, RemovalKeepsTheFirstOfEachGroupAndLeavesSubfoldersAlone) {
  for (const char *n : {"x1", "x2", "x3"})
    write_file(folder_ / n, "xxx");
  write_file(folder_ / "y1", "");
  write_file(folder_ / "y2", "");
  write_file(folder_ / "solo", "solo");
  fs::create_directory(folder_ / "sub");
  write_file(folder_ / "sub" / "x4", "xxx");
  write_file(folder_ / "sub" / "x5", "xxx");
  auto paths = listed_paths(folder_);
  std::map<std::string, std::vector<std::string>> groups;
  for (auto &p : paths)
    groups[read_file(p)].push_back(p);
  std::vector<std::string> copies;
  for (auto &[content, members] : groups)
    copies.insert(copies.end(), members.begin() + 1, members.end());

  Press p = press(".btn", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  for (auto &[content, members] : groups) {
    EXPECT_TRUE(fs::exists(members[0])) << members[0];
    for (size_t k = 1; k < members.size(); ++k)
      EXPECT_FALSE(fs::exists(members[k])) << members[k];
  }
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "x4"));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "x5"));
  std::string log = only_log();
  ASSERT_EQ(log.rfind("del" + today() + "\r\n", 0), 0u) << log;
  for (auto &c : copies)
    EXPECT_NE(log.find(c), std::string::npos) << c;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.back(), '\n');
  ASSERT_EQ(p.viewer_args.size(), 1u);

  // A second run finds nothing more.
  fs::remove_all(cwd_ / "log");
  Press again = press(".btn", folder_);
  ASSERT_TRUE(again.box_seen);
  EXPECT_EQ(only_log(), "del" + today() + "\r\n无重复文件");
  EXPECT_EQ(listed_paths(folder_).size(), 3u);
}

TEST_F(Window, RemovalDeletesExactlyWhatTheCheckListed) {
  for (int i = 0; i < 12; ++i)
    write_file(folder_ / ("f" + std::to_string(i)), std::to_string(i % 4));
  Press check = press(".btn1", folder_);
  ASSERT_TRUE(check.box_seen);
  std::string log = only_log();
  std::vector<std::string> listed;
  std::istringstream lines(log.substr(log.find("\r\n") + 2));
  for (std::string l; std::getline(lines, l);)
    listed.push_back(l.back() == '\r' ? l.substr(0, l.size() - 1) : l);
  ASSERT_EQ(listed.size(), 8u);
  auto before = listed_paths(folder_);

  fs::remove_all(cwd_ / "log");
  Press removal = press(".btn", folder_);
  ASSERT_TRUE(removal.box_seen);
  auto after = listed_paths(folder_);
  std::vector<std::string> gone;
  for (auto &p : before)
    if (std::find(after.begin(), after.end(), p) == after.end())
      gone.push_back(p);
  std::sort(gone.begin(), gone.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(gone, listed);
}

TEST_F(Window, FolderTextEndingInSlashStillFindsEveryFile) {
  write_file(folder_ / "a", "q");
  write_file(folder_ / "b", "q");
  Press p = press(".btn1", folder_.string() + "/");
  ASSERT_TRUE(p.box_seen) << p.err;
  EXPECT_NE(p.out.find(folder_.string() + "//a\n"), std::string::npos);
  EXPECT_NE(p.out.find(folder_.string() + "//b\n"), std::string::npos);
  std::string log = only_log();
  EXPECT_NE(log.find("\r\n" + folder_.string() + "//"), std::string::npos);
}

// Names that would run code if pasted into a script or a shell stay names.
TEST_F(Window, HostileNamesStayPlainNames) {
  const std::vector<std::string> names = {
      "[exec touch PWNED]", "$env(HOME)", "{brace", "quote\"d", "semi;rm x",
      "with space",         "new\nline",  "中文名", "emoji 😀",  "back\\slash"};
  for (auto &n : names)
    write_file(folder_ / n, "same content");
  auto paths = listed_paths(folder_);
  Press p = press(".btn", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  EXPECT_FALSE(fs::exists(cwd_ / "PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
  std::string log = only_log();
  for (size_t k = 1; k < paths.size(); ++k) {
    EXPECT_NE(log.find(paths[k]), std::string::npos) << paths[k];
    EXPECT_FALSE(fs::exists(paths[k])) << paths[k];
  }
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_EQ(listed_paths(folder_).size(), 1u);
}

TEST_F(Window, NameThatIsNotUtf8IsShownCleanedAndEndsTheRunAtTheLog) {
  // The bad name must be the copy, so the good one must be listed first:
  // some file systems list by name hash, others newest first, so names and
  // creation order are tried until the listing says so.
  const std::string bad = (folder_ / "bad\xff name").string();
  std::vector<std::string> paths;
  for (int k = 0; k < 20 && (paths.empty() || paths[0] == bad); ++k) {
    for (const std::string &p : listed_paths(folder_))
      fs::remove(p);
    const fs::path ok = folder_ / ("ok" + std::to_string(k));
    if (k % 2)
      write_file(bad, "same");
    write_file(ok, "same");
    if (k % 2 == 0)
      write_file(bad, "same");
    paths = listed_paths(folder_);
  }
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_EQ(paths[1], bad);
  refreshes.clear();
  Press p = press(".btn", folder_);
  EXPECT_FALSE(p.box_seen);
  EXPECT_NE(p.err.find("not valid UTF-8"), std::string::npos) << p.err;
  // Both files stay: the log could not name the copy, so none was deleted;
  // and no log is left that says less than what happened.
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(p.viewer_args.empty());
  // The entry of the file list on standard output is the name's own bytes.
  EXPECT_NE(p.out.find("bad\xff name\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(
      tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 1);
}

TEST_F(Window, FailuresBeforeTheLogChangeNothing) {
  write_file(folder_ / "a", "z");
  write_file(folder_ / "b", "z");
  write_file(folder_ / "file", "z");
  struct Case {
    const char *what;
    std::string folder;
  } cases[] = {{"empty entry", ""},
               {"missing folder", (folder_ / "nope").string()},
               {"a file named as the folder", (folder_ / "file").string()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bars_before =
        tcl({str(".progressbarOne"), str("cget"), str("-maximum")});
    Press p = press(".btn", c.folder);
    EXPECT_FALSE(p.box_seen);
    EXPECT_NE(p.err.find("cannot list folder"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_FALSE(fs::exists(cwd_ / "log"));
    EXPECT_TRUE(p.viewer_args.empty());
    EXPECT_EQ(tcl({str(".progressbarOne"), str("cget"), str("-maximum")}),
              bars_before);
  }
  EXPECT_EQ(listed_paths(folder_).size(), 3u);
  // The window is still usable afterwards.
  Press ok = press(".btn1", folder_);
  EXPECT_TRUE(ok.box_seen) << ok.err;
}

TEST_F(Window, LogEntryThatIsAFileStopsTheRunBeforeAnyDeletion) {
  write_file(folder_ / "a", "z");
  write_file(folder_ / "b", "z");
  write_file(cwd_ / "log", "not a folder");
  Press p = press(".btn", folder_);
  EXPECT_FALSE(p.box_seen);
  EXPECT_NE(p.err.find("cannot create the log file"), std::string::npos)
      << p.err;
  EXPECT_EQ(listed_paths(folder_).size(), 2u);
  EXPECT_DOUBLE_EQ(
      tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 1);
}

// The log then names what went, no more: a user reads a removal's log as
// the list of what is gone.
TEST_F(Window, ReadOnlyCopyStopsTheRunAndTheLogNamesWhatWent) {
  for (const char *n : {"r1", "r2", "r3"})
    write_file(folder_ / n, "ro");
  auto paths = listed_paths(folder_);
  for (size_t refused : {1, 2}) {
    SCOPED_TRACE("read-only copy at " + std::to_string(refused));
    for (size_t k = 0; k < paths.size(); ++k) {
      // Writable again first: the last round left one read-only, which only
      // root may write through.
      chmod(paths[k].c_str(), 0644);
      write_file(paths[k], "ro");
      chmod(paths[k].c_str(), k == refused ? 0444 : 0644);
    }
    ASSERT_EQ(listed_paths(folder_), paths);
    Press p = press(".btn", folder_);
    EXPECT_FALSE(p.box_seen);
    EXPECT_TRUE(p.viewer_args.empty());
    EXPECT_NE(p.err.find("read-only"), std::string::npos) << p.err;
    // Copies go in the order the log names them, which is not the listing's.
    const bool other_gone = !fs::exists(paths[3 - refused]);
    EXPECT_EQ(only_log(), "del" + today() +
                              (other_gone ? "\r\n" + paths[3 - refused] : ""));
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[refused]));
    fs::remove_all(cwd_ / "log");
  }
}

// `folder` seen read-only through a bind mount, for as long as the object
// lives; problem() tells why it could not be made.
class ReadOnlyView {
public:
  explicit ReadOnlyView(const fs::path &folder) {
    if (mount(folder.c_str(), view_.path().c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      problem_ = std::string("cannot bind-mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, view_.path().c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      problem_ =
          std::string("cannot remount read-only: ") + std::strerror(errno);
  }
  ~ReadOnlyView() {
    if (mounted_)
      umount2(view_.path().c_str(), MNT_DETACH);
  }
  fs::path path() const { return view_.path(); }
  const std::string &problem() const { return problem_; }

private:
  TempDir view_{"dedupe-window"};
  bool mounted_ = false;
  std::string problem_;
};

// The file marked immutable (chattr +i) for as long as the object lives.
class Immutable {
public:
  explicit Immutable(const std::string &path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) {
      problem_ =
          std::string("cannot read the file's flags: ") + std::strerror(errno);
      return;
    }
    int frozen = flags_ | FS_IMMUTABLE_FL;
    if (ioctl(fd_, FS_IOC_SETFLAGS, &frozen) != 0) {
      unsupported_ = errno == ENOTTY || errno == EOPNOTSUPP;
      problem_ = std::string("cannot mark the file immutable: ") +
                 std::strerror(errno);
    }
  }
  ~Immutable() {
    if (fd_ < 0)
      return;
    if (problem_.empty())
      ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    close(fd_);
  }
  const std::string &problem() const { return problem_; }
  // The file system has no such flag, as tmpfs and others may not.
  bool unsupported() const { return unsupported_; }

private:
  int fd_;
  int flags_ = 0;
  bool unsupported_ = false;
  std::string problem_;
};

// Not the file's own permissions but the system refuses the deletion: the
// run ends at that copy, without the box and without the viewer, and the log
// names the copies deleted before it.
TEST_F(Window, DeletionRefusedByTheSystemEndsTheRunAndTheLogNamesWhatWent) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to mount read-only or mark a file immutable";
  struct Case {
    const char *what;
    bool read_only_mount; // otherwise the refused copy is made immutable
    size_t refused;       // position of the refused copy in the listing
    int reason;
  };
  const Case cases[] = {
      {"read-only bind mount, first copy refused", true, 1, EROFS},
      {"immutable later copy, earlier copy deleted", false, 2, EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir files("dedupe-window");
    for (const char *n : {"s1", "s2", "s3"})
      write_file(files / n, "same");
    std::optional<ReadOnlyView> view;
    std::optional<Immutable> frozen;
    fs::path folder = files.path();
    if (c.read_only_mount) {
      view.emplace(files.path());
      ASSERT_EQ(view->problem(), "");
      folder = view->path();
    }
    const auto paths = listed_paths(folder);
    ASSERT_EQ(paths.size(), 3u);
    if (!c.read_only_mount) {
      frozen.emplace(paths[c.refused]);
      if (frozen->unsupported()) {
        std::printf("skipped case \"%s\": %s\n", c.what,
                    frozen->problem().c_str());
        continue;
      }
      ASSERT_EQ(frozen->problem(), "");
    }

    Press p = press(".btn", folder);
    EXPECT_FALSE(p.box_seen);
    EXPECT_TRUE(p.viewer_args.empty());
    EXPECT_EQ(p.err, "dedupe: command delfile failed:\ncannot delete '" +
                         paths[c.refused] + "': " + std::strerror(c.reason) +
                         "\n");
    EXPECT_EQ(p.out, paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n");
    EXPECT_EQ(only_log(),
              "del" + today() + (c.refused == 2 ? "\r\n" + paths[1] : ""));
    // What was deleted before the refusal stays deleted; nothing after it
    // is touched.
    EXPECT_EQ(read_file(paths[0]), "same");
    for (size_t k = 1; k < paths.size(); ++k) {
      EXPECT_EQ(fs::exists(paths[k]), k >= c.refused) << paths[k];
      if (k >= c.refused) {
        EXPECT_EQ(read_file(paths[k]), "same") << paths[k];
      }
    }
    // The lower bar stays at stage 1: the run ended before the log's stage.
    EXPECT_DOUBLE_EQ(
        tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 1);
    fs::remove_all(cwd_ / "log");
  }
}

TEST_F(Window, LinkAndItsTargetAreOneFileNotACopy) {
  write_file(folder_ / "target", "linked");
  fs::create_symlink(folder_ / "target", folder_ / "link");
  fs::create_hard_link(folder_ / "target", folder_ / "hard");
  write_file(folder_ / "copy", "linked");
  auto paths = listed_paths(folder_);
  Press p = press(".btn", folder_);
  ASSERT_TRUE(p.box_seen) << p.err;
  // The content stays under the first name listed that is no link. When that
  // is the copy, target, link and hard link are three names of one redundant
  // file and go together, the link never left dangling; otherwise they are
  // one kept file and only the copy goes.
  const std::string link = (folder_ / "link").string();
  const std::string first_real = paths[0] == link ? paths.at(1) : paths[0];
  const bool copy_first = first_real == (folder_ / "copy").string();
  EXPECT_EQ(fs::exists(folder_ / "copy"), copy_first);
  for (const char *name : {"target", "link", "hard"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder_ / name)), !copy_first);
  }
  EXPECT_EQ(read_file(folder_ / (copy_first ? "copy" : "link")), "linked");
}

// A press during a run's refresh runs that command to its end inside it.
// For timer callbacks, which no exception may leave.
void call_from_timer(std::initializer_list<tk::Obj> words) {
  try {
    tk::call(app::interp, words);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "timer: %s\n", e.what());
  }
}

void press_removal_now(ClientData) {
  call_from_timer({str(".btn"), str("invoke")});
}

TEST_F(Window, RemovalPressedDuringACheckRunsInsideIt) {
  for (int i = 0; i < 30; ++i)
    write_file(folder_ / ("n" + std::to_string(i)), std::to_string(i % 3));
  auto paths = listed_paths(folder_);
  // Due at the first refresh of the check, the one after its first file.
  Tcl_CreateTimerHandler(0, press_removal_now, nullptr);
  Press p = press(".btn1", folder_);
  EXPECT_EQ(p.boxes, 2) << p.err;
  EXPECT_EQ(p.viewer_args.size(), 2u);
  // The nested removal kept the first of each group; the check, going on
  // with what it had fingerprinted, deleted nothing and failed nothing.
  std::map<std::string, int> left;
  for (auto &path : listed_paths(folder_))
    ++left[read_file(path)];
  EXPECT_EQ(left, (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 1}}));
  std::set<int> seen;
  for (auto &path : paths) {
    int group = std::stoi(fs::path(path).filename().string().substr(1)) % 3;
    EXPECT_EQ(fs::exists(path), seen.insert(group).second) << path;
  }
  EXPECT_EQ(p.err, "");
  EXPECT_DOUBLE_EQ(
      tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 2);
}

// --- Errors outside the commands --------------------------------------------

// Every top-level window of the application but the main one, withdrawn ones
// included.
std::set<std::string> other_toplevels() {
  std::set<std::string> found;
  std::vector<std::string> todo{"."};
  while (!todo.empty()) {
    tk::Obj children = tk::call(
        app::interp, {str("winfo"), str("children"), str(todo.back())});
    todo.pop_back();
    Tcl_Size n = 0;
    Tcl_Obj **items = nullptr;
    if (Tcl_ListObjGetElements(app::interp, children.get(), &n, &items) !=
        TCL_OK)
      tk::throw_error(app::interp);
    for (Tcl_Size k = 0; k < n; ++k) {
      const std::string w = Tcl_GetString(items[k]);
      if (tcl({str("winfo"), str("toplevel"), str(w)}) == w)
        found.insert(w);
      todo.push_back(w);
    }
  }
  return found;
}

// Should Tk's error dialog come up after all, it is noted and closed, so that
// the test fails instead of waiting for a click.
bool error_dialog_seen = false;
Tcl_TimerToken dialog_watch = nullptr;
void close_error_dialog(ClientData) {
  dialog_watch = Tcl_CreateTimerHandler(5, close_error_dialog, nullptr);
  try {
    if (tcl({str("winfo"), str("exists"), str(".bgerrorDialog")}) == "1") {
      error_dialog_seen = true;
      tcl({str("destroy"), str(".bgerrorDialog")});
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dialog watch: %s\n", e.what());
  }
}

tk::Obj words(std::initializer_list<tk::Obj> items) {
  tk::Obj list(Tcl_NewListObj(0, nullptr));
  for (const tk::Obj &item : items)
    Tcl_ListObjAppendElement(nullptr, list.get(), item.get());
  return list;
}

TEST(BackgroundError, GoesToStandardErrorAndNeverToADialog) {
  const char *const kEvent = "<<DedupeTestFailure>>";
  struct Case {
    const char *source;
    std::function<void()> schedule;
    const char *message, *context; // as the error's trace gives them
  };
  const Case cases[] = {
      {"timer",
       [] {
         tcl({str("after"), str("0"),
              words({str("error"), str("failed in a timer")})});
       },
       "failed in a timer", "(\"after\" script)"},
      {"idle callback",
       [] {
         tcl({str("after"), str("idle"),
              words({str("error"), str("failed when idle")})});
       },
       "failed when idle", "(\"after\" script)"},
      {"event binding",
       [kEvent] {
         tcl({str("bind"), str("."), str(kEvent),
              str("error {failed in a binding}")});
         tcl({str("event"), str("generate"), str("."), str(kEvent),
              str("-when"), str("tail")});
       },
       "failed in a binding", "(command bound to event)"},
  };
  tcl({str("update")});
  const std::set<std::string> before = other_toplevels();
  error_dialog_seen = false;
  dialog_watch = Tcl_CreateTimerHandler(5, close_error_dialog, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    Capture err(2);
    c.schedule();
    // One update runs the failing script and then, when idle, the handler.
    tcl({str("update")});
    const std::string text = err.finish();
    EXPECT_EQ(text.rfind("dedupe: background error:\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(c.context), std::string::npos) << text;
    EXPECT_EQ(tcl({str("winfo"), str("exists"), str(".bgerrorDialog")}), "0");
    EXPECT_EQ(other_toplevels(), before);
  }
  Tcl_DeleteTimerHandler(dialog_watch);
  tcl({str("bind"), str("."), str(kEvent), str("")});
  EXPECT_FALSE(error_dialog_seen);
}

// --- In a program of its own
// ---------------------------------------------------------------------------------------------

// Runs this test program again, as nobody unless `as_root`, for one of the
// cases of child_case(); on `display` when one is given, with its standard
// output in `out` when asked.
int run_child(const std::string &which, const fs::path &folder,
              const fs::path &cwd, std::string *err, bool as_root = false,
              const std::string &display = "", std::string *out = nullptr,
              rlim_t address_space = 0, pid_t *unreaped = nullptr) {
  const TempDir bin("dedupe-window");
  fs::path bin_dir = bin.path();
  fs::copy_file(self_path, bin_dir / "window_test");
  chmod((bin_dir / "window_test").c_str(), 0755);
  fs::path err_file = bin_dir / "err", out_file = bin_dir / "out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 2);
    int to = out ? open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                 : open("/dev/null", O_WRONLY);
    dup2(to, 1);
    if (!display.empty())
      setenv("DISPLAY", display.c_str(), 1);
    if (address_space) {
      const rlimit limit{address_space, address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::string bin = (bin_dir / "window_test").string();
    if (as_root)
      execl(bin.c_str(), bin.c_str(), "--child", which.c_str(), folder.c_str(),
            cwd.c_str(), nullptr);
    execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534",
           "--clear-groups", bin.c_str(), "--child", which.c_str(),
           folder.c_str(), cwd.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  if (unreaped) {
    // A thread stuck in the kernel (a FUSE read that is never answered)
    // keeps a process that has ended from being reaped: its main thread's
    // end is the end we can see.
    *unreaped = -1;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        break;
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() &&
          stat[paren + 2] == 'Z') {
        *unreaped = pid;
        break;
      }
      usleep(20000);
    }
  } else {
    waitpid(pid, &status, 0);
  }
  *err = read_file(err_file);
  if (out)
    *out = read_file(out_file);
  if (unreaped && *unreaped > 0)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Window, ClosingTheWindowWhileAReadNeverReturnsEndsTheProcess) {
  // A hung network or FUSE file keeps its reader in the kernel; the window
  // closed, the process must end all the same, with the report a closed
  // run leaves and status 0.
  std::optional<testsupport::OddFolder> odd;
  odd.emplace(std::vector<std::string>{"stuck1=stuck", "stuck2=stuck"});
  if (!odd->problem().empty())
    GTEST_SKIP() << odd->problem();
  std::string err;
  pid_t unreaped = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = run_child("close-uncaptured", odd->path(), cwd_, &err, true,
                           "", nullptr, 0, &unreaped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(err.find("delfile failed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
  // Gone with its server, the stuck read returns, and the process with it.
  odd.reset();
  int status = rc << 8;
  if (unreaped > 0) {
    ASSERT_EQ(waitpid(unreaped, &status, 0), unreaped);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Window, UnderAnAddressSpaceLimitARunEndsWithoutASignal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves terabytes of address space at start";
#endif
  // Reader threads with the system's default stacks and malloc arenas
  // reserved enough to leave the window's own libraries nothing, and they
  // died of it inside a font or event call.
  for (int i = 0; i < 200; ++i)
    write_file(folder_ / ("c" + std::to_string(i)), "same");
  std::string big(300000, 'b');
  for (int i = 0; i < 40; ++i) {
    big[i] = 'x';
    write_file(folder_ / ("r" + std::to_string(i)), big);
    write_file(folder_ / ("s" + std::to_string(i)), big);
  }
  for (rlim_t mb : {100, 150, 200, 300, 400}) {
    SCOPED_TRACE(std::to_string(mb) + " MB of address space");
    std::string err;
    const int rc = run_child("check", folder_, cwd_, &err, true, "", nullptr,
                             mb * 1000 * 1000);
    EXPECT_NE(rc, 128) << "ended by a signal: " << err;
    if (rc != 0) {
      EXPECT_NE(err.find("failed"), std::string::npos) << err;
    }
    std::error_code ec;
    fs::remove_all(cwd_ / "log", ec);
  }
}

// Only root can become nobody; an unprivileged run has no one to drop to.
class WindowAsNobody : public Window {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to switch to an unprivileged user";
    Window::SetUp();
  }
};

TEST_F(WindowAsNobody, UnreadableFileIsNeverACopy) {
  write_file(folder_ / "u1", "same");
  write_file(folder_ / "u2", "same");
  write_file(folder_ / "u3", "same");
  auto paths = listed_paths(folder_);
  chmod(paths[1].c_str(), 0000);
  chmod(folder_.c_str(), 0777);
  chmod(cwd_.c_str(), 0777);
  std::string err;
  ASSERT_EQ(run_child("remove", folder_, cwd_, &err), 0) << err;
  // The unreadable one got a placeholder: it is neither listed nor deleted.
  std::string log = only_log();
  EXPECT_EQ(log, "del" + today() + "\r\n" + paths[2]);
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_FALSE(fs::exists(paths[2]));
}

TEST_F(WindowAsNobody, LogFolderThatCannotBeMadeStopsTheRun) {
  write_file(folder_ / "a", "same");
  write_file(folder_ / "b", "same");
  chmod(folder_.c_str(), 0777);
  chmod(cwd_.c_str(), 0755); // nobody cannot create ./log here
  std::string err;
  EXPECT_EQ(run_child("remove", folder_, cwd_, &err), 3) << err;
  EXPECT_NE(err.find("cannot create the log folder"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
  EXPECT_EQ(listed_paths(folder_).size(), 2u);
}

TEST_F(Window,
       ClosingTheWindowDuringTheDeletionsStopsThemAndTheLogSaysWhatWent) {
  // A close while copies are being deleted: no copy starts after it, the
  // process ends soon, no error is reported for a box that cannot be shown,
  // and the log names exactly the files that went.
  constexpr int kPairs = 20000;
  for (int i = 0; i < kPairs; ++i) {
    const std::string text = "content " + std::to_string(i);
    write_file(folder_ / ("k" + std::to_string(i)), text);
    write_file(folder_ / ("c" + std::to_string(i)), text);
  }
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  run_child("close-deleting", folder_, cwd_, &err, true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.find("grab"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  EXPECT_NE(err.find("closing"), std::string::npos) << err;
  const std::string log = only_log();
  std::set<std::string> named;
  std::istringstream lines(log);
  std::string line;
  std::getline(lines, line); // the first line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    named.insert(line);
  }
  size_t gone = 0;
  std::set<std::string> contents;
  for (const auto &e : fs::directory_iterator(folder_))
    contents.insert(read_file(e.path()));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kPairs)) << "a content lost";
  for (int i = 0; i < kPairs; ++i)
    for (const char *kind : {"k", "c"}) {
      const fs::path p = folder_ / (kind + std::to_string(i));
      if (fs::exists(p)) {
        EXPECT_EQ(named.count(p.string()), 0u) << p << " is there";
      } else {
        ++gone;
        EXPECT_EQ(named.count(p.string()), 1u) << p << " went unnamed";
      }
    }
  EXPECT_LT(gone, static_cast<size_t>(kPairs)) << "the pass did not stop";
  EXPECT_EQ(named.size(), gone);
  EXPECT_LT(took, std::chrono::seconds(30));
  for (const auto &e : fs::directory_iterator(folder_))
    EXPECT_EQ(e.path().filename().string().rfind(".dedupe-", 0),
              std::string::npos);
}

TEST_F(Window, ClosingTheWindowWhileADeletionWaitsOnAStuckReadEndsTheProcess) {
  // The comparison before a deletion reads a file whose server never
  // answers: a close still ends the process within moments, the copy not
  // yet moved aside stays where it is, and the log says nothing went.
  const TempDir backing_dir("dedupe-window");
  const fs::path backing = backing_dir.path();
  write_file(backing / "a", "same content");
  write_file(backing / "b", "same content");
  // Unmounted before the end, to let the stuck reader go.
  struct Mirror {
    testsupport::OddFolder fs;
    // Reads hang once the log folder is made: after the scan, before the
    // first deletion.
    Mirror(const fs::path &backing, const fs::path &log)
        : fs(testsupport::OddFolder::mirror(
              backing.string(),
              {"stuck-read=*", "stuck-while=" + log.string()})) {}
  };
  std::optional<Mirror> odd;
  odd.emplace(backing, cwd_ / "log");
  if (!odd->fs.problem().empty())
    GTEST_SKIP() << odd->fs.problem();
  std::string err;
  pid_t unreaped = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = run_child("close-stuck-deleting", odd->fs.path(), cwd_, &err,
                           true, "", nullptr, 0, &unreaped);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10)) << err;
  EXPECT_EQ(err.find("grab"), std::string::npos) << err;
  // What the log planned is replaced by what went: nothing.
  EXPECT_EQ(only_log(), "del" + today()) << err;
  odd.reset();
  int status = rc << 8;
  if (unreaped > 0) {
    ASSERT_EQ(waitpid(unreaped, &status, 0), unreaped);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(backing / "a"), "same content");
  EXPECT_EQ(read_file(backing / "b"), "same content");
  for (const auto &e : fs::directory_iterator(backing))
    EXPECT_EQ(e.path().filename().string().rfind(".dedupe-", 0),
              std::string::npos)
        << e.path();
}

TEST_F(Window, ClosingTheWindowDuringARunEndsItBeforeTheLog) {
  for (int i = 0; i < 10; ++i)
    write_file(folder_ / ("c" + std::to_string(i)), "same");
  std::string err;
  EXPECT_EQ(run_child("close", folder_, cwd_, &err, true), 3) << err;
  EXPECT_NE(err.find("delfile failed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
  EXPECT_EQ(listed_paths(folder_).size(), 10u);
}

// An X server of its own at a chosen screen density, on a display number
// that Xvfb picks itself.
class OwnDisplay {
public:
  explicit OwnDisplay(int dpi) {
    int p[2];
    if (pipe(p) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      if (p[1] != 3) {
        dup2(p[1], 3);
        close(p[1]);
      }
      close(p[0]);
      int nul = open("/dev/null", O_WRONLY);
      dup2(nul, 1);
      dup2(nul, 2);
      const std::string d = std::to_string(dpi);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1366x768x24",
             "-dpi", d.c_str(), "-nolisten", "tcp", "-ac", nullptr);
      _exit(127);
    }
    close(p[1]);
    char c;
    std::string number;
    while (read(p[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(p[0]);
    if (!number.empty())
      name_ = ":" + number;
  }
  OwnDisplay(const OwnDisplay &) = delete;
  OwnDisplay &operator=(const OwnDisplay &) = delete;
  ~OwnDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // ":N", or empty when the server did not come up.
  const std::string &name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Box {
  std::string path;
  int x, y, width, height;
};

std::vector<Box> placed_widgets() {
  std::vector<Box> boxes;
  std::istringstream kids(tcl({str("winfo"), str("children"), str(".")}));
  for (std::string k; kids >> k;) {
    auto at = [&](const char *what) {
      return std::stoi(tcl({str("winfo"), str(what), str(k)}));
    };
    boxes.push_back({k, at("x"), at("y"), at("width"), at("height")});
  }
  return boxes;
}

// The layout is in pixels and the text in points: on a dense screen the text
// would outgrow its places. After one run, so that the status label is there
// too, every widget must lie inside the window and clear of every other.
TEST_F(Window, LayoutHoldsAtEveryScreenDensity) {
  write_file(folder_ / "one", "1");
  for (int dpi : {96, 192}) {
    SCOPED_TRACE(std::to_string(dpi) + " dpi");
    OwnDisplay display(dpi);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    std::string out, err;
    ASSERT_EQ(
        run_child("layout", folder_, cwd_, &err, true, display.name(), &out), 0)
        << err;
    std::istringstream lines(out);
    std::string scaling;
    int width = 0, height = 0;
    lines >> scaling >> width >> height;
    EXPECT_NEAR(std::stod(scaling), 96.0 / 72.0, 0.005);
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 250);
    std::vector<Box> boxes;
    for (Box b; lines >> b.path >> b.x >> b.y >> b.width >> b.height;)
      boxes.push_back(b);
    EXPECT_EQ(boxes.size(), 9u) << out;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box &a = boxes[i];
      EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= width &&
                  a.y + a.height <= height)
          << a.path << " leaves the window: " << a.x << "," << a.y << " "
          << a.width << "x" << a.height;
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        const Box &b = boxes[j];
        EXPECT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width &&
                     a.y < b.y + b.height && b.y < a.y + a.height)
            << a.path << " (" << a.x << "," << a.y << " " << a.width << "x"
            << a.height << ") overlaps " << b.path << " (" << b.x << "," << b.y
            << " " << b.width << "x" << b.height << ")";
      }
    }
  }
}

void destroy_main_window(ClientData) {
  call_from_timer({str("destroy"), str(".")});
}

// Closes the main window once the status names a file being read long: its
// reader is then in the read, past the listing, however slow the machine.
void close_once_reading_long(ClientData) {
  const char *status = Tcl_GetVar(app::interp, "str0", TCL_GLOBAL_ONLY);
  if (status && std::string(status).rfind("loading..\n", 0) == 0) {
    destroy_main_window(nullptr);
    return;
  }
  Tcl_CreateTimerHandler(10, close_once_reading_long, nullptr);
}

// Closes the main window `delay` ms (the client data) after the run's log is
// written: the removal's deletion pass is then under way (the working
// directory is the child's).
void close_once_deleting(ClientData delay) {
  std::error_code ec;
  if (!fs::exists("log", ec) || fs::is_empty("log", ec)) {
    Tcl_CreateTimerHandler(1, close_once_deleting, delay);
    return;
  }
  std::fprintf(stderr, "closing\n");
  Tcl_CreateTimerHandler(static_cast<int>(reinterpret_cast<intptr_t>(delay)),
                         destroy_main_window, nullptr);
}

// The child side: presses a button and says through its exit code whether
// the completion box appeared (0) or not (3). "close" closes the window at
// the run's first refresh, as a user may, "close-uncaptured" once a file is
// read long; "layout" checks, then writes the
// scaling, the window's size and each widget's place to standard output.
int child_case(const std::string &which, const std::string &folder,
               const std::string &cwd) {
  fs::current_path(cwd);
  app::start("window_test");
  if (which == "close")
    Tcl_CreateTimerHandler(0, destroy_main_window, nullptr);
  // The second one a moment later, while the deletions wait on a stuck read.
  if (which == "close-deleting" || which == "close-stuck-deleting") {
    const intptr_t delay = which == "close-deleting" ? 0 : 300;
    Tcl_CreateTimerHandler(0, close_once_deleting,
                           reinterpret_cast<ClientData>(delay));
    tk::set_var(app::interp, app::varF_1, tk::text(folder));
    tcl({str(".btn"), str("invoke")});
    return 3;
  }
  if (which == "close-uncaptured") {
    Tcl_CreateTimerHandler(0, close_once_reading_long, nullptr);
    // Standard error straight to the parent: a process that ends inside the
    // press would lose what press() holds back.
    tk::set_var(app::interp, app::varF_1, tk::text(folder));
    tcl({str(".btn"), str("invoke")});
    return 3;
  }
  if (which == "status") {
    Press p = press(".btn", folder);
    std::fputs(p.err.c_str(), stderr);
    tcl({str("update")});
    std::printf("%s\n%s %s %s %s %s\n",
                tk::get_var(app::interp, "str0").str().c_str(),
                tcl({str("winfo"), str("x"), str(".status")}).c_str(),
                tcl({str("winfo"), str("y"), str(".status")}).c_str(),
                tcl({str("winfo"), str("width"), str(".status")}).c_str(),
                tcl({str("winfo"), str("reqwidth"), str(".status")}).c_str(),
                tcl({str(".status"), str("cget"), str("-font")}).c_str());
    return p.box_seen ? 0 : 3;
  }
  const bool check = which == "check" || which == "layout";
  Press p = press(check ? ".btn1" : ".btn", folder);
  std::fputs(p.err.c_str(), stderr);
  if (which == "layout") {
    tcl({str("update")});
    std::printf("%s %s %s\n", tcl({str("tk"), str("scaling")}).c_str(),
                tcl({str("winfo"), str("width"), str(".")}).c_str(),
                tcl({str("winfo"), str("height"), str(".")}).c_str());
    for (const Box &b : placed_widgets())
      std::printf("%s %d %d %d %d\n", b.path.c_str(), b.x, b.y, b.width,
                  b.height);
  }
  return p.box_seen ? 0 : 3;
}

// --- A failed press says it failed ----------------------------------------

std::string status_text() { return tk::get_var(app::interp, "str0").str(); }

// The error a press's report gives, after its heading line; its first line
// is the reason.
std::string message_in(const std::string &err) {
  const std::string heading = "dedupe: command delfile failed:\n";
  const size_t at = err.find(heading);
  if (at == std::string::npos || err.back() != '\n')
    return "";
  return err.substr(at + heading.size(), err.size() - 1 - at - heading.size());
}

// The same on one line, as the status shows it.
std::string on_one_line(std::string text) {
  for (size_t at; (at = text.find('\n')) != std::string::npos;)
    text.replace(at, 1, "\xEF\xBF\xBD");
  return text;
}

// Whether the status shows `text`: whole, or with a run of characters in
// its middle given as "..." where the label is too narrow for it.
bool shows(const std::string &shown, const std::string &text) {
  if (shown == text)
    return true;
  const size_t dots = shown.find("...");
  if (dots == std::string::npos)
    return false;
  const std::string head = shown.substr(0, dots), tail = shown.substr(dots + 3);
  return head.size() + tail.size() < text.size() && text.rfind(head, 0) == 0 &&
         text.ends_with(tail);
}

std::vector<std::string> bars() {
  std::vector<std::string> v;
  for (const char *bar : {".progressbarOne", ".progressbarTwo"})
    for (const char *option : {"-value", "-maximum"})
      v.push_back(tcl({str(bar), str("cget"), str(option)}));
  return v;
}

int status_reqwidth() {
  tcl({str("update"), str("idletasks")});
  return std::stoi(tcl({str("winfo"), str("reqwidth"), str(".status")}));
}

// No dialog tells of a failure, and the bars a previous run filled (or this
// one, before its log) would read as a success: the status line gives the
// reason until a run goes through again.
TEST_F(Window, FailedPressShowsItsReasonUntilARunSucceeds) {
  write_file(folder_ / "a", "z");
  write_file(folder_ / "b", "z");
  write_file(folder_ / "file", "z");
  struct Case {
    const char *what;
    std::string folder;
    const char *cause;
    bool log_is_a_file; // the run gets past its listing and fills the bars
  } cases[] = {
      {"empty entry", "", "cannot list folder ''", false},
      {"missing folder", (folder_ / "nope").string(),
       "': No such file or directory", false},
      {"a file named as the folder", (folder_ / "file").string(),
       "': Not a directory", false},
      {"line break in the name", (folder_ / "two\nlines").string(),
       "\xEF\xBF\xBDlines': No such file or directory", false},
      {"log folder cannot be made", folder_.string(),
       "cannot create the log file", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Press ok = press(".btn1", folder_);
    ASSERT_TRUE(ok.box_seen) << ok.err;
    EXPECT_EQ(status_text(), "run");
    if (c.log_is_a_file) {
      fs::remove_all(cwd_ / "log");
      write_file(cwd_ / "log", "not a folder");
    }
    const auto bars_before = bars();
    Press p = press(".btn", c.folder);
    EXPECT_FALSE(p.box_seen);
    const std::string message = message_in(p.err);
    ASSERT_NE(message, "") << p.err;
    if (c.log_is_a_file) {
      EXPECT_DOUBLE_EQ(
          tcl_double({str(".progressbarOne"), str("cget"), str("-value")}), 3);
      EXPECT_DOUBLE_EQ(
          tcl_double({str(".progressbarTwo"), str("cget"), str("-value")}), 1);
      EXPECT_EQ(listed_paths(folder_).size(), 3u);
      fs::remove(cwd_ / "log");
    } else {
      EXPECT_EQ(bars(), bars_before);
    }
    // A line break in a name is no end of the reason.
    EXPECT_TRUE(shows(status_text(), on_one_line(message))) << status_text();
    EXPECT_NE(status_text().find(c.cause), std::string::npos) << status_text();
    EXPECT_LE(status_reqwidth(), 450);
  }
  Press again = press(".btn1", folder_);
  ASSERT_TRUE(again.box_seen) << again.err;
  EXPECT_EQ(status_text(), "run");
}

// A run over a folder without files leaves the status as it was; after a
// failure that is the status the failure covered, not the failure.
TEST_F(Window, FolderWithoutFilesAfterAFailureGivesBackTheStatusBefore) {
  write_file(folder_ / "one", "1");
  fs::create_directory(cwd_ / "empty");
  Press ok = press(".btn1", folder_);
  ASSERT_TRUE(ok.box_seen) << ok.err;
  Press failed = press(".btn", (folder_ / "nope").string());
  Press failed_again = press(".btn", "");
  EXPECT_FALSE(failed_again.box_seen);
  EXPECT_TRUE(shows(status_text(), message_in(failed_again.err)));
  Press none = press(".btn1", (cwd_ / "empty").string());
  ASSERT_TRUE(none.box_seen) << none.err;
  EXPECT_EQ(status_text(), "run");
}

// A reason with a deep path is wider than the window: its middle gives way,
// so that the start and the cause stay in sight and the layout holds.
TEST_F(Window, OverLongReasonIsShortenedInItsMiddleToTheLabel) {
  std::string deep = folder_.string();
  for (int i = 0; i < 30; ++i)
    deep += "/文件夹层级" + std::to_string(i);
  write_file(folder_ / "a", "z");
  Press ok = press(".btn1", folder_);
  ASSERT_TRUE(ok.box_seen) << ok.err;
  Press p = press(".btn", deep);
  EXPECT_FALSE(p.box_seen);
  const std::string reason = message_in(p.err);
  ASSERT_EQ(reason,
            "cannot list folder '" + deep + "': No such file or directory");
  const std::string shown = status_text();
  const size_t dots = shown.find("...");
  ASSERT_NE(dots, std::string::npos) << shown;
  EXPECT_EQ(reason.rfind(shown.substr(0, dots), 0), 0u) << shown;
  const std::string tail = shown.substr(dots + 3);
  EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail) << shown;
  EXPECT_GE(tail.size(), std::string("': No such file or directory").size());
  EXPECT_TRUE(base::is_valid_utf8(shown));
  EXPECT_LE(status_reqwidth(), 450);
  // Not cut much further than it must be.
  EXPECT_GT(status_reqwidth(), 420) << shown;
  // Inside the window, on one line above the bars.
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  tcl({str("update")});
  const auto at = [](const char *what, const char *widget) {
    return std::stoi(tcl({str("winfo"), str(what), str(widget)}));
  };
  EXPECT_GE(at("x", ".status"), 0);
  EXPECT_LE(at("x", ".status") + at("width", ".status"), 500);
  const int status_bottom = at("y", ".status") + at("height", ".status");
  EXPECT_LE(status_bottom, at("y", ".progressbarOne"));
}

// Root lists any folder: the program runs as nobody, in a process of its own
// whose first press fails, before any run has made the status label.
TEST_F(WindowAsNobody, FolderWithoutPermissionShowsItsReasonOnTheFirstPress) {
  write_file(folder_ / "a", "z");
  write_file(folder_ / "b", "z");
  chmod(folder_.c_str(), 0700);
  std::string err, out;
  ASSERT_EQ(run_child("status", folder_, cwd_, &err, false, "", &out), 3)
      << err;
  const std::string reason = message_in(err);
  EXPECT_EQ(reason,
            "cannot list folder '" + folder_.string() + "': Permission denied")
      << err;
  std::istringstream lines(out);
  std::string shown, font;
  int x = 0, y = 0, width = 0, reqwidth = 0;
  std::getline(lines, shown);
  lines >> x >> y >> width >> reqwidth >> font;
  EXPECT_TRUE(shows(shown, reason)) << shown;
  // Where and as a run makes it: in the status band, in the window's font.
  EXPECT_EQ(x, 25);
  EXPECT_EQ(y, 100);
  EXPECT_EQ(width, 450);
  EXPECT_EQ(font, "ft");
  EXPECT_LE(reqwidth, 450);
  EXPECT_EQ(listed_paths(folder_).size(), 2u);
  EXPECT_FALSE(fs::exists(cwd_ / "log"));
}

// A run cut short by closing the window fails with no window to show it in:
// the report is all there is, and nothing else is tried on the window.
TEST_F(Window, ClosedWindowGetsNoFailureShown) {
  for (int i = 0; i < 10; ++i)
    write_file(folder_ / ("c" + std::to_string(i)), "same");
  std::string err;
  EXPECT_EQ(run_child("close", folder_, cwd_, &err, true), 3) << err;
  EXPECT_NE(err.find("dedupe: command delfile failed:"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("could not be shown"), std::string::npos) << err;
}

} // namespace

int main(int argc, char **argv) {
  self_path = fs::read_symlink("/proc/self/exe");
  // A recording viewer first on PATH tells what the program asked to open.
  const TempDir viewer("dedupe-window");
  viewer_dir = viewer.path();
  chmod(viewer_dir.c_str(), 0777);
  write_file(viewer_dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                          (viewer_dir / "calls").string() +
                                          "\"\n");
  chmod((viewer_dir / "xdg-open").c_str(), 0755);
  setenv("PATH", (viewer_dir.string() + ":" + std::getenv("PATH")).c_str(), 1);

  if (argc == 5 && std::string(argv[1]) == "--child") {
    try {
      return child_case(argv[2], argv[3], argv[4]);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      return 2;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_test needs an X display in DISPLAY\n");
    return 1;
  }
  try {
    app::start(argv[0]);
  } catch (const std::exception &e) {
    app::report_error("window_test: start-up failed:", e);
    return 1;
  }
  return RUN_ALL_TESTS();
}
