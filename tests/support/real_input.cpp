/*
 * Sends synthetic pointer and key events through XTest to whatever X11 display holds the view's
 * toplevel window. Both entry points first get the display from one helper, which yields null when
 * there is no usable X11 window.
 */
#include "real_input.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace testinput {
namespace {

Display* display_of(GtkWidget* view, GdkWindow** win) {
  *win = gtk_widget_get_window(gtk_widget_get_toplevel(view));
  if (!*win || !GDK_IS_X11_WINDOW(*win)) return nullptr;
  return GDK_WINDOW_XDISPLAY(*win);
}

}  // namespace

bool click(GtkWidget* view, int x, int y, int count) {
  GdkWindow* win = nullptr;
  Display* dpy = display_of(view, &win);
  if (!dpy) return false;
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), x, y, &tx, &ty);
  gdk_window_get_origin(win, &ox, &oy);
  // XTest wants root coordinates, hence the translation to the toplevel plus that window's origin:
  // 10 in a view starting at 40, origin 100, gives 150.
  XTestFakeMotionEvent(dpy, -1, ox + tx, oy + ty, CurrentTime);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  }
  XFlush(dpy);
  return true;
}

bool key(GtkWidget* view, const std::string& keysym) {
  GdkWindow* win = nullptr;
  Display* dpy = display_of(view, &win);
  if (!dpy) return false;
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()));
  // Zero means that no key of the current layout carries this keysym.
  if (!code) return false;
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XFlush(dpy);
  return true;
}

}  // namespace testinput
