// The Linux accessibility adapter: the windows' node trees exported over D-Bus to the desktop's
// accessibility registry, and the requests of assistive technologies carried back to the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine-platform/src/access.h"

namespace engine_platform::atspi {

// The one connection of a run to the accessibility bus, with a thread of its own that answers
// the bus. Until the desktop says assistive technologies are enabled it only waits for that to
// change; the trees are built from the first call an assistive technology makes.
class Bridge;

std::shared_ptr<Bridge> start_bridge();

// What the adapter asks of its window whenever it publishes.
struct WindowInfo {
  std::function<std::string()> title;
  std::function<std::pair<int, int>()> position;  // screen pixels of the content's corner
};

std::unique_ptr<access::Adapter> attach(const std::shared_ptr<Bridge>& bridge, WindowId window,
                                        WindowInfo info, access::Post post);

}  // namespace engine_platform::atspi
