// Docking panels: the dock zones and panels of one window.
#pragma once

namespace engine_py {

struct DockState {};

}  // namespace engine_py
