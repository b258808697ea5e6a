// The Python `Event`: the one object a listener receives. Read-only from Python; filled by the
// deliveries of node and window events.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine-core/src/tree/mod.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/py.h"
#include "engine-py/src/shared.h"

namespace engine_py {

struct EventData {
  std::optional<double> x, y, window_x, window_y, delta_x, delta_y, width, height, seconds,
      scale_factor;
  std::optional<std::pair<double, double>> titlebar_inset;  // (height, width)
  std::string type;
  std::optional<std::string> button, key, text, action, reason, message, side;
  PyRef old_value, new_value, target, current, value, related_target, panel;
  bool stopped = false;
  bool cancelled = false;
  bool cancellable = false;
  std::optional<bool> repeat, shift, ctrl, alt, meta, dark, maximized, active, focus_visible;
};

struct PyEvent {
  PyObject_HEAD bool ready;
  union {
    EventData data;
  };
};

// `Event::blank`: only `type` and `target` set.
PyRef event_blank(std::string type, PyRef target);
// `Event::for_node`: a blank event whose target is a new handle for `id`.
PyRef event_for_node(std::string type, engine_core::NodeId id, const NodeHandles& handles);
EventData& event_data(PyObject* event);

}  // namespace engine_py
