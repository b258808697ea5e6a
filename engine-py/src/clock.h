// Window clocks: real time, unless `Window.advance` pinned the window's time on this thread.
#pragma once

#include <memory>

#include "engine-core/src/animation.h"
#include "engine-core/src/tree/mod.h"
#include "engine-py/src/shared.h"

namespace engine_py::clock {

using TreeRef = Shared<engine_core::Tree>;

engine_core::Instant now(const TreeRef& tree);
// Pins the window at now + duration and returns it; a result past the clock's range raises
// ValueError and leaves the clock as it was.
engine_core::Instant advance(const TreeRef& tree, engine_core::Duration duration);
void unpin(const TreeRef& tree);

}  // namespace engine_py::clock
