// Files dragged onto the window: the events the page receives as
// "sorvio://drag-drop" ({type:"enter",paths}, {type:"over"}, {type:"leave"},
// {type:"drop",paths}).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ipc.h"

namespace sorvio::shell {

inline constexpr const char* kDragDropEvent = "sorvio://drag-drop";

// The local paths of a text/uri-list (RFC 2483: one URI a line, "#" comments);
// URIs that are not local files are left out.
std::vector<std::string> uri_list_to_paths(const std::string& uri_list);

// The state of one drag over one window, fed by the toolkit's drag signals.
class DragTracker {
 public:
  using Emit = std::function<void(const Json& payload)>;
  explicit DragTracker(Emit emit) : emit_(std::move(emit)) {}

  void motion();                                // the pointer moves over the window
  void data(const std::string& uri_list);       // the dragged data arrived
  void leave();                                 // left (or about to drop: see settle_leave)
  void drop();                                  // released over the window
  // A leave that no drop followed: reported now.
  void settle_leave();

 private:
  Emit emit_;
  bool inside_ = false, entered_ = false, leave_pending_ = false;
  std::vector<std::string> paths_;
};

}  // namespace sorvio::shell
