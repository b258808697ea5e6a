// Listener tables: node listeners and node callbacks by (node, key), window listeners by event.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "engine-core/src/node.h"
#include "engine-py/src/py.h"

namespace engine_py {

// A node event (0 to 17) or one of the node callbacks draw (18), materialize (19), size_hint (20).
struct HandlerKey {
  uint8_t value = 0;
  friend bool operator==(const HandlerKey&, const HandlerKey&) = default;
};

inline constexpr HandlerKey kDrawCallback{18};
inline constexpr HandlerKey kMaterializeCallback{19};
inline constexpr HandlerKey kSizeHintCallback{20};

struct Handler {
  PyRef callable;
  bool wants_event = false;
};

struct HandlerMapKey {
  engine_core::NodeId node;
  HandlerKey key;
  friend bool operator==(const HandlerMapKey&, const HandlerMapKey&) = default;
};

struct HandlerMapKeyHash {
  std::size_t operator()(const HandlerMapKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.node.key() * 31 + k.key.value);
  }
};

using HandlerMap = std::unordered_map<HandlerMapKey, Handler, HandlerMapKeyHash>;

// Window events by their index in the window event table.
using WindowListenerMap = std::unordered_map<uint8_t, Handler>;

}  // namespace engine_py
