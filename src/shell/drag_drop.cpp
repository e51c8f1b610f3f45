/*
 * Turns the toolkit's drag signals into the page's events. Motion stays silent until data has
 * announced the drag with "enter"; a leave is merely marked pending, for motion() or drop() to
 * cancel or settle_leave() to report. Drop and a settled leave both reset the state for the next
 * drag.
 */
#include "drag_drop.h"

#include <glib.h>

#include "name_bytes.h"

namespace sorvio::shell {

std::vector<std::string> uri_list_to_paths(const std::string& uri_list) {
  std::vector<std::string> out;
  gchar** uris = g_uri_list_extract_uris(uri_list.c_str());
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      out.push_back(namebytes::to_page(path));
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

void DragTracker::motion() {
  leave_pending_ = false;
  inside_ = true;
  if (entered_) emit_({{"type", "over"}});
}

void DragTracker::data(const std::string& uri_list) {
  paths_ = uri_list_to_paths(uri_list);
  inside_ = true;
  // Data may arrive repeatedly during one drag: a later list replaces the paths but sends no
  // second "enter".
  if (!entered_) {
    entered_ = true;
    emit_({{"type", "enter"}, {"paths", paths_}});
  }
}

void DragTracker::leave() {
  // The toolkit reports a leave right before every drop as well; it only
  // counts when no drop follows.
  if (inside_) leave_pending_ = true;
}

void DragTracker::drop() {
  leave_pending_ = false;
  emit_({{"type", "drop"}, {"paths", paths_}});
  inside_ = entered_ = false;
  paths_.clear();
}

void DragTracker::settle_leave() {
  if (!leave_pending_) return;
  leave_pending_ = false;
  if (entered_) emit_({{"type", "leave"}});
  inside_ = entered_ = false;
  paths_.clear();
}

}  // namespace sorvio::shell
