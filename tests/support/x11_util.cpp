/*
 * Looks at and acts on the windows of an X display, to list, close, read and focus them. Each
 * public function opens its own connection through open_display and closes it before returning, so
 * nothing but plain ids passes between calls. The ids from titled_windows can go to request_close
 * and dark_pixels, and a window may be gone by then: X errors are swallowed, and failure shows
 * only in the return values.
 */
#include "x11_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>

namespace testx11 {

namespace {

std::string text_property(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, False);
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length of 4096 counts 32-bit units, so up to 16,384 bytes are read. A property of another
  // type comes back with n == 0 and gives an empty string.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

int pid_of(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_PID", False);
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  int pid = 0;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &n, &after, &data) == Success &&
      data) {
    // Xlib hands format-32 items over as longs, even where a long has 64 bits, hence the read
    // through unsigned long. A missing pid stays 0.
    if (n == 1) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

void walk(Display* d, Window w, const std::function<void(Window)>& fn) {
  fn(w);
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) walk(d, children[i], fn);
    if (children) XFree(children);
  }
}

// Other tests open and close windows on the same display: a window that
// vanishes mid-walk must not end this process through Xlib's default handler.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display() {
  // The handler is process-wide, so it stays in force after the connection is closed.
  XSetErrorHandler(ignore_x_errors);
  return XOpenDisplay(nullptr);
}

}  // namespace

std::vector<WindowInfo> titled_windows() {
  std::vector<WindowInfo> out;
  Display* d = open_display();
  if (!d) return out;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  walk(d, DefaultRootWindow(d), [&](Window w) {
    std::string title = text_property(d, w, "_NET_WM_NAME", utf8);
    if (title.empty()) return;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return;
    out.push_back({static_cast<unsigned long>(w), title, attrs.width, attrs.height, pid_of(d, w)});
  });
  XCloseDisplay(d);
  return out;
}

bool request_close(unsigned long window_id) {
  Display* d = open_display();
  if (!d) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(window_id);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A non-zero
  // status means the event was sent, not that the window closed.
  Status s = XSendEvent(d, static_cast<Window>(window_id), False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return s != 0;
}

long dark_pixels(unsigned long window_id) {
  Display* d = open_display();
  if (!d) return -1;
  long dark = -1;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, static_cast<Window>(window_id), &attrs)) {
    XImage* img =
        XGetImage(d, static_cast<Window>(window_id), 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (img) {
      dark = 0;
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
          unsigned long px = XGetPixel(img, x, y);
          // Each channel is shifted down to its own lowest bit before the test. With a red mask of
          // 0xff0000, pixel 0x4f1020 gives 79, 16 and 32 and counts; 0x501020 gives red 80 and
          // does not.
          if (((px & img->red_mask) >> __builtin_ctzl(img->red_mask)) < 80 &&
              ((px & img->green_mask) >> __builtin_ctzl(img->green_mask)) < 80 &&
              ((px & img->blue_mask) >> __builtin_ctzl(img->blue_mask)) < 80)
            ++dark;
        }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(d);
  return dark;
}

void focus_nothing() {
  Display* d = open_display();
  if (!d) return;
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  // Waits until the server has handled the request, so the focus has moved before the caller goes
  // on.
  XSync(d, False);
  XCloseDisplay(d);
}

unsigned long focused_toplevel() {
  Display* d = open_display();
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window root = DefaultRootWindow(d);
  if (focus == None || focus == PointerRoot || focus == root) focus = 0;
  // Up to the child of the root: a toolkit may focus a window inside its own.
  while (focus) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &r, &parent, &children, &n)) {
      focus = 0;
      break;
    }
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  XCloseDisplay(d);
  return static_cast<unsigned long>(focus);
}

}  // namespace testx11
