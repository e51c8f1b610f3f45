// Small X11 helpers for tests of the real window.
#pragma once

#include <string>
#include <vector>

namespace testx11 {

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int width = 0, height = 0;
  int pid = 0;
};

// Top-level windows that carry a title, on the display of $DISPLAY.
std::vector<WindowInfo> titled_windows();
// Asks a window to close, as a window manager's close button does.
bool request_close(unsigned long window_id);
// Pixels of the window darker than (80, 80, 80) in every channel: text drawn
// on the light page. -1 when the window cannot be read.
long dark_pixels(unsigned long window_id);
// Takes the keyboard focus away from every window (to the pointer's root).
void focus_nothing();
// The top-level window (a child of the root) holding the keyboard focus, or 0.
unsigned long focused_toplevel();

}  // namespace testx11
