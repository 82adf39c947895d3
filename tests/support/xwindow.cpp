/*
 * Asks an X server about its top-level windows over one connection, held from constructor to
 * destructor. Listing starts at the root's children, and find narrows that list by title and
 * owning process. Windows may vanish between two requests, so lookups give an empty or shortened
 * result instead of throwing; only connecting throws.
 */
#include "support/xwindow.h"

#include "support/process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

// Windows come and go while they are looked at; a request about one that has
// just gone must fail that request, not end the test program.
int ignore_errors(Display *, XErrorEvent *) { return 0; }

} // namespace

XConnection::XConnection(const std::string &display_name) {
  // Xlib keeps one handler for the whole process, so this one also serves other connections and
  // stays set after this object is gone.
  XSetErrorHandler(ignore_errors);
  // A server whose last client has just gone resets itself, and refuses
  // connections for that moment.
  poll_until(Clock::now() + std::chrono::seconds(5), [&] {
    dpy_ = XOpenDisplay(display_name.c_str());
    return dpy_ != nullptr;
  });
  if (!dpy_)
    throw std::runtime_error("cannot open X display " + display_name);
}

XConnection::~XConnection() { XCloseDisplay(dpy_); }

int XConnection::screen_width() const {
  return DisplayWidth(dpy_, DefaultScreen(dpy_));
}

int XConnection::screen_height() const {
  return DisplayHeight(dpy_, DefaultScreen(dpy_));
}

std::vector<XWindow> XConnection::viewable_toplevels() {
  Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<XWindow> result;
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count))
    return result;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, children[i], &a) &&
        a.map_state == IsViewable)
      result.push_back(children[i]);
  }
  // Xlib allocates the list and leaves the pointer null when the root has no children.
  if (children)
    XFree(children);
  return result;
}

std::optional<std::string> XConnection::title(XWindow w) {
  Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  // The length counts 32-bit units, so 1024 reads at most 4096 bytes and a longer title comes back
  // cut.
  if (XGetWindowProperty(dpy_, w, name, 0, 1024, False, utf8, &type, &format,
                         &items, &after, &data) != Success ||
      type != utf8 || format != 8) {
    if (data)
      XFree(data);
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char *>(data), items);
  XFree(data);
  return text;
}

// The X-Resource extension names the process behind a connection; Tk sets no
// _NET_WM_PID that could say it instead. Any resource of a client names it.
std::optional<pid_t> XConnection::owner_pid(XWindow w) {
  XResClientIdSpec query{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue *ids = nullptr;
  if (XResQueryClientIds(dpy_, 1, &query, &count, &ids) != Success)
    return std::nullopt;
  std::optional<pid_t> pid;
  for (long i = 0; i < count; ++i)
    if (pid_t p = XResGetClientPid(&ids[i]); p > 0)
      pid = p;
  XResClientIdsDestroy(count, ids);
  return pid;
}

std::optional<Rect> XConnection::geometry(XWindow w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a))
    return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's own corner is
  // translated to root coordinates instead.
  if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y,
                             &child))
    return std::nullopt;
  return Rect{x, y, a.width, a.height};
}

// Steps down from w into the child under the point until there is none. With a frame in w and a
// button in that frame at the point, depth goes 0, 1, 2 and the result is 2. The point stays in
// w's coordinates throughout.
int XConnection::depth_at(XWindow w, int x, int y) {
  int depth = 0;
  Window at = w;
  for (;;) {
    int cx = 0, cy = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy_, w, at, x, y, &cx, &cy, &child) || !child)
      return depth;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, child, &a) || a.map_state != IsViewable)
      return depth;
    at = child;
    ++depth;
  }
}

void XConnection::send_delete_window(XWindow w) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] =
      static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(dpy_, w, False, NoEventMask, &e);
  // No reply is awaited, so without the flush the event could stay in Xlib's buffer.
  XFlush(dpy_);
}

std::vector<XWindow> XConnection::find(std::optional<pid_t> owner,
                                       const std::string &name) {
  const std::vector<XWindow> all = viewable_toplevels();
  std::vector<XWindow> found;
  std::copy_if(all.begin(), all.end(), std::back_inserter(found),
               [&](XWindow w) {
                 // The owner is asked for only when the title matches; a window whose owner is
                 // unknown never matches a given process.
                 return title(w) == name && (!owner || owner_pid(w) == *owner);
               });
  return found;
}

} // namespace testsupport
