// Looking at and closing top-level windows on an X server, as a window
// manager would, for a display without one.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct _XDisplay;

namespace testsupport {

using XWindow = unsigned long;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XConnection {
public:
  // Throws if the display cannot be opened within a few seconds.
  explicit XConnection(const std::string &display_name);
  XConnection(const XConnection &) = delete;
  XConnection &operator=(const XConnection &) = delete;
  ~XConnection();

  int screen_width() const;
  int screen_height() const;

  // The children of the root window that are mapped and viewable.
  std::vector<XWindow> viewable_toplevels();
  std::optional<std::string> title(XWindow w); // _NET_WM_NAME
  // The process that created the window, as the server knows it.
  std::optional<pid_t> owner_pid(XWindow w);
  // Position on the screen and inside size.
  std::optional<Rect> geometry(XWindow w);
  // How many levels of windows lie under the point (x, y) inside w: 0 when
  // nothing but w itself is there.
  int depth_at(XWindow w, int x, int y);
  // What a window manager sends when the user closes the window.
  void send_delete_window(XWindow w);

  // The viewable top-level windows with this title of the process `owner`,
  // or of any process when it is nullopt.
  std::vector<XWindow> find(std::optional<pid_t> owner,
                            const std::string &title);

private:
  _XDisplay *dpy_;
};

} // namespace testsupport
