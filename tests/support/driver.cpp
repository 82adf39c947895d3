/*
 * Drives a program through its X windows and checks what it leaves behind: exit status, output
 * files, logs and the record of viewer calls. launch() sets one deadline that the later waits for
 * windows, record and exit share, so it has to come before them. press_command() is the main path:
 * it types the folder, clicks a button, waits for the box, makes sure no viewer has started yet,
 * dismisses the box and returns the recorded calls. A wait that runs out gives an empty result, or
 * a test failure with the program's stderr.
 */
#include "support/driver.h"

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string local_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

} // namespace

// A call is added only when its closing line is reached. A record still being written thus yields
// no half-filled call, and wait_viewer_calls() can poll until a whole one is there.
std::vector<ViewerCall> parse_viewer_calls(const std::string &text) {
  std::vector<ViewerCall> calls;
  ViewerCall call;
  for (const std::string &line : lines_of(text)) {
    auto value = [&](const std::string &prefix) -> std::optional<std::string> {
      if (line.rfind(prefix, 0) == 0)
        return line.substr(prefix.size());
      // No value differs from an empty one: the line "arg=" still adds an argument, the empty
      // string.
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
      // Starting afresh keeps arguments and library paths of one call from leaking into the next.
      call = {};
    }
  }
  return calls;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", with no
  // empty line at the end.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string display_name() {
  const char *d = std::getenv("DISPLAY");
  return d ? d : "";
}

testing::AssertionResult exited_with(std::optional<int> status, int code) {
  if (!status)
    return testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << describe_status(*status) << ", not exit status " << code;
}

testing::AssertionResult is_log(const std::string &log, std::time_t seconds,
                                const std::string &verb,
                                const std::vector<std::string> &copies) {
  // Each path is preceded by a line break, so the expected log is the verb and date, then the
  // paths in the given order, with no break after the last.
  std::string body;
  for (const auto &p : copies)
    body += "\r\n" + p;
  if (copies.empty())
    body = "\r\n无重复文件";
  // The date and the name's second are taken a moment apart, maybe across
  // midnight.
  const std::time_t near[] = {seconds - 1, seconds, seconds + 1};
  // If seconds falls on 00:00:00, seconds - 1 gives the date of the day before, and a log with
  // either date passes.
  if (std::any_of(std::begin(near), std::end(near), [&](std::time_t t) {
        return log == verb + local_date(t) + body;
      }))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "log:\n"
                                     << log << "\nexpected:\n"
                                     << verb << local_date(seconds) << body;
}

void DriverTest::SetUp() {
  // Without a display the test stops here, before a connection is tried.
  ASSERT_FALSE(display_name().empty());
  x_ = std::make_unique<XConnection>(display_name());
  fs::create_directories(cwd_);
  fs::create_directories(folder_);
}

std::unique_ptr<Child> DriverTest::launch(SpawnOptions options) {
  options.cwd = cwd_;
  // The time runs from the launch and is not renewed by later steps, so limit_ has to cover the
  // whole course of a test.
  deadline_ = Clock::now() + limit_;
  return std::make_unique<Child>(options);
}

std::string DriverTest::err_text() const {
  return fs::exists(err_) ? read_file(err_) : "(no stderr file)";
}

XWindow DriverTest::wait_main(Child &child, std::optional<pid_t> owner,
                              const std::function<bool(XWindow)> &ready) {
  XWindow found = 0;
  poll_until(deadline_, [&] {
    // Once the child has ended no window will come, so the wait stops early and the failure below
    // says which case it was.
    if (!child.running())
      return true;
    auto windows = x_->find(owner, kTitle);
    // Exactly one window with the title is accepted, and only when ready() agrees; with none or
    // several the polling goes on.
    if (windows.size() == 1 && ready(windows[0]))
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

XWindow DriverTest::wait_box(Child &child, std::optional<pid_t> owner) {
  XWindow found = 0;
  poll_until(deadline_, [&] {
    auto boxes = x_->find(owner, kBoxTitle);
    if (!boxes.empty())
      found = boxes[0];
    // The windows are searched before the child is checked, so a box found in the same round
    // counts even if the child has just ended.
    return found != 0 || !child.running();
  });
  if (!found)
    ADD_FAILURE() << "no box titled " << kBoxTitle << "; stderr:\n"
                  << err_text();
  return found;
}

void DriverTest::xdotool(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // This limit of ten seconds is separate from deadline_, so a hanging tool is reported as such
  // and not as a slow program.
  auto r = run_capture(argv, 10s);
  ASSERT_FALSE(r.timed_out) << "xdotool " << args[0] << " hung";
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "xdotool " << args[0] << ": " << describe_status(r.status);
}

void DriverTest::type_folder(XWindow main) {
  const std::string text =
      typed_folder_ ? *typed_folder_ : program_path(folder_);
  // The typed keys name no window and go to whatever has the focus, so the entry is clicked first.
  click(main, kEntry);
  // A long path is typed faster, or its test would mostly wait for typing.
  xdotool({"type", "--delay", text.size() > 120 ? "4" : "15", text});
}

void DriverTest::press_return_on(XWindow box) {
  // The Return key names no window either. The pointer is moved inside the box first, for a
  // display where the focus follows it.
  xdotool({"mousemove", "--window", std::to_string(box), "10", "10"});
  xdotool({"key", "Return"});
}

std::vector<ViewerCall> DriverTest::wait_viewer_calls() {
  poll_until(deadline_, [&] {
    // The file may not exist yet, or may hold only part of a call; both keep the wait going.
    return fs::exists(record_) &&
           !parse_viewer_calls(read_file(record_)).empty();
  });
  // Running out of time is no failure here: the caller gets an empty list and has to check it.
  if (!fs::exists(record_))
    return {};
  return parse_viewer_calls(read_file(record_));
}

void DriverTest::close_and_expect_exit_zero(Child &child, XWindow main) {
  x_->send_delete_window(main);
  EXPECT_TRUE(exited_with(child.wait_until(deadline_), 0))
      << "after the window was closed; stderr:\n"
      << err_text();
}

void DriverTest::close_unused_and_expect_nothing_written(Child &child,
                                                         XWindow main) {
  // The exit is awaited first, so that output written while closing is in the files when they are
  // read.
  close_and_expect_exit_zero(child, main);
  EXPECT_EQ(read_file(out_), "");
  EXPECT_EQ(err_text(), "");
  EXPECT_FALSE(fs::exists(cwd_ / "log")) << "nothing is written on exit";
}

std::vector<ViewerCall> DriverTest::press_command(Child &child,
                                                  std::optional<pid_t> owner,
                                                  XWindow main, Point button) {
  type_folder(main);
  click(main, button);
  XWindow box = wait_box(child, owner);
  if (!box)
    return {};
  // Time enough for a viewer started too early to leave its record.
  std::this_thread::sleep_for(500ms);
  // At this point the box is still open, so a record can only mean that the viewer did not wait
  // for Return. Records of an earlier command must be removed beforehand.
  EXPECT_FALSE(fs::exists(record_))
      << "the viewer was started while the box was still up";
  press_return_on(box);
  return wait_viewer_calls();
}

std::vector<fs::path> DriverTest::log_files() const {
  if (!fs::is_directory(cwd_ / "log"))
    return {};
  // A default directory iterator marks the end, so the pair copies the path of each entry, in no
  // particular order.
  return {fs::directory_iterator(cwd_ / "log"), fs::directory_iterator()};
}

void DriverTest::remove_record_and_logs() const {
  fs::remove(record_);
  fs::remove_all(cwd_ / "log");
}

std::optional<std::string> DriverTest::log_digits(const ViewerCall &call,
                                                  const std::string &prefix,
                                                  std::time_t from,
                                                  std::time_t to) {
  std::optional<std::string> result;
  // A lambda, for the assertions that end the check at its first fault.
  [&] {
    ASSERT_EQ(call.args.size(), 1u);
    const std::string &arg = call.args[0];
    ASSERT_EQ(arg.rfind(prefix, 0), 0u) << arg;
    // More than prefix and ending together means at least one character between them, and keeps
    // the lengths computed below from wrapping. With prefix "log/", "log/123.txt" gives "123".
    ASSERT_GT(arg.size(), prefix.size() + 4) << arg;
    ASSERT_EQ(arg.substr(arg.size() - 4), ".txt") << arg;
    std::string digits =
        arg.substr(prefix.size(), arg.size() - prefix.size() - 4);
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << arg;
    std::time_t s = std::stoll(digits);
    // A time outside the range fails the test but does not end the check, so the digits are still
    // returned; a malformed name returns nothing.
    EXPECT_GE(s, from);
    EXPECT_LE(s, to);
    result = digits;
  }();
  return result;
}

} // namespace testsupport
