// The platform layer: windows, the event loop and the clipboard over the windowing system.
#pragma once

namespace engine_platform {}  // namespace engine_platform
