// Driving the program's window as a user does, and reading what it leaves.
#pragma once

#include "support/process.h"
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

inline const std::string kTitle = "重复文件删除工具";
inline const std::string kBoxTitle = "通知（Tips）";

// Places inside the main window, from its fixed layout: a point well inside
// the path entry and inside each natural-size button.
struct Point {
  int x, y;
};
constexpr Point kEntry{115 + 15, 37 + 8};
constexpr Point kRemoveButton{440 + 15, 200 + 12};
constexpr Point kCheckButton{390 + 15, 200 + 12};

// The line that closes each start's block in a viewer record.
constexpr const char *kEndOfCall = "end of call";

// What one start of the viewer was given and saw.
struct ViewerCall {
  std::vector<std::string> args;
  std::optional<std::string> tcl_library, tk_library;
};

std::vector<ViewerCall> parse_viewer_calls(const std::string &text);

std::vector<std::string> lines_of(const std::string &text);

std::string display_name(); // DISPLAY, empty when unset

testing::AssertionResult exited_with(std::optional<int> status, int code);

// The log text is that of a run of `verb` (look, del) that found `copies`,
// dated by the day of `seconds` or of a second either side.
testing::AssertionResult is_log(const std::string &log, std::time_t seconds,
                                const std::string &verb,
                                const std::vector<std::string> &copies);

// A test that starts the program and drives its window. What differs between
// the ways of starting it is left to the test: how a Unix path is spelt to
// the program, and where a point of its window is on the screen.
class DriverTest : public testing::Test {
protected:
  DriverTest(const std::string &temp_prefix, Clock::duration limit)
      : root_(temp_prefix), limit_(limit) {}

  void SetUp() override;

  // The path as the program takes and reports it.
  virtual std::string program_path(const std::filesystem::path &p) const = 0;
  virtual void click(XWindow main, Point p) = 0;

  // Starts the program in the working directory; the run's time limit
  // starts with it.
  std::unique_ptr<Child> launch(SpawnOptions options);

  std::string err_text() const;

  // The main window of `owner` (nullopt: of any process, for a program that
  // another one started) once `ready` holds for it, or 0 (with a failure)
  // when the process ends or the time is up first.
  XWindow wait_main(Child &child, std::optional<pid_t> owner,
                    const std::function<bool(XWindow)> &ready);
  XWindow wait_box(Child &child, std::optional<pid_t> owner);

  void xdotool(const std::vector<std::string> &args);
  // Types `typed_folder_`, or else the path of `folder_`, into the entry.
  void type_folder(XWindow main);
  // The pointer over the box puts the keyboard there too: without a window
  // manager the focus follows the pointer.
  void press_return_on(XWindow box);
  std::vector<ViewerCall> wait_viewer_calls();
  // Closes the main window as a user does and expects a clean end.
  void close_and_expect_exit_zero(Child &child, XWindow main);
  // The same before any press: nothing is written then, not even a report.
  void close_unused_and_expect_nothing_written(Child &child, XWindow main);

  // One press of a command button on the typed folder, up to the box and
  // through it; returns the viewer's starts.
  std::vector<ViewerCall> press_command(Child &child,
                                        std::optional<pid_t> owner,
                                        XWindow main, Point button);

  std::vector<std::filesystem::path> log_files() const;
  // For the next case of a table: no viewer record and no log from the last.
  void remove_record_and_logs() const;

  // The digits of the one argument, which must be `prefix`, <digits>.txt,
  // with seconds within [from, to]; nullopt where it is not of that form.
  std::optional<std::string> log_digits(const ViewerCall &call,
                                        const std::string &prefix,
                                        std::time_t from, std::time_t to);

  std::unique_ptr<XConnection> x_;
  TempDir root_;
  const std::filesystem::path cwd_ = root_ / "work";
  const std::filesystem::path folder_ = root_ / "folder";
  const std::filesystem::path record_ = root_ / "viewer-calls.txt";
  const std::filesystem::path out_ = root_ / "stdout.txt";
  const std::filesystem::path err_ = root_ / "stderr.txt";
  std::optional<std::string> typed_folder_;
  const Clock::duration limit_;
  Clock::time_point deadline_ = Clock::now() + limit_;
};

} // namespace testsupport
