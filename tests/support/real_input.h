// Real mouse and keyboard input for the test harness, through the X server
// (XTest): what the window shows at that moment receives it, as from a user.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace testinput {

// Clicks the left button `count` times at (x, y) of `view`. False without an X11 window.
bool click(GtkWidget* view, int x, int y, int count);
// Presses and releases the key of an X keysym name ("Return"). False without an X11 window.
bool key(GtkWidget* view, const std::string& keysym);

}  // namespace testinput
