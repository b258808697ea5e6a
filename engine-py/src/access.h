// What the run does for assistive technologies: the window's tree for its adapter and the
// requests the adapter carries back.
#pragma once

#include <optional>

#include "engine-core/src/access.h"
#include "engine-platform/src/access.h"

namespace engine_py {

struct WindowHandles;

// Carries out one request on the window's tree: click, focus and blur here, the value and scroll
// actions through the node's `a11y_action` listeners. A click, focus or value change aimed at a
// node pointer input couldn't reach (hidden, detached, under a modal layer) is ignored, as the
// pointer's would be.
void run_access_action(const WindowHandles& handles,
                       const engine_platform::access::ActionRequest& request);

}  // namespace engine_py
