// The per-thread table of pinned window clocks, keyed by the window's shared tree allocation.
#include "engine-py/src/clock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace engine_py::clock {

namespace {

// Holds a fixed time for chosen windows, per thread: now returns a window's pinned instant, or the
// steady clock if it has none. advance pins a window at its current time plus a step, and unpin
// drops the pin. While advance edits the table `changing` is set, and a nested call throws
// InternalError instead of touching a half-changed vector.
struct Pin {
  std::weak_ptr<Cell<engine_core::Tree>> tree;  // keeps the allocation, so its identity holds
  engine_core::Instant at;
};

struct Pinned {
  std::vector<Pin> pins;
  bool changing = false;
};

Pinned& pinned() {
  thread_local Pinned p;
  return p;
}

// Compares ownership, not pointers, which also works once the tree has expired.
bool same_tree(const Pin& pin, const TreeRef& tree) {
  return !pin.tree.owner_before(tree) && !tree.owner_before(pin.tree);
}

}  // namespace

engine_core::Instant now(const TreeRef& tree) {
  Pinned& p = pinned();
  if (p.changing) throw InternalError{"the window clock table is being changed"};
  for (const Pin& pin : p.pins) {
    if (same_tree(pin, tree)) return pin.at;
  }
  return std::chrono::steady_clock::now();
}

engine_core::Instant advance(const TreeRef& tree, engine_core::Duration duration) {
  engine_core::Instant base = now(tree);
  // Comparing with the remaining room avoids the overflow that base + duration could cause.
  auto headroom = engine_core::Instant::max() - base;
  if (duration > headroom) {
    raise(PyExc_ValueError, "advance(ms): the step moves the window clock out of range");
  }
  engine_core::Instant t = base + duration;
  Pinned& p = pinned();
  p.changing = true;
  // Removing the window's old pin keeps one pin per tree; expired trees are swept out on the way.
  std::erase_if(p.pins, [&](const Pin& pin) { return pin.tree.expired() || same_tree(pin, tree); });
  p.pins.push_back({tree, t});
  p.changing = false;
  return t;
}

void unpin(const TreeRef& tree) {
  Pinned& p = pinned();
  if (p.changing) throw InternalError{"the window clock table is being changed"};
  std::erase_if(p.pins, [&](const Pin& pin) { return same_tree(pin, tree); });
}

}  // namespace engine_py::clock
