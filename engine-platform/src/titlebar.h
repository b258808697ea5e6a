// What the system says about the title bar: the double-click interval and the action a
// double click on the title bar runs.
#pragma once

#include <chrono>

namespace engine_platform {

enum class TitleBarAction { Zoom, Minimize, None };

// The system's double-click time: XSETTINGS Net/DoubleClickTime when a display publishes it,
// else 500 ms.
std::chrono::milliseconds double_click_time();
TitleBarAction title_bar_double_click();

}  // namespace engine_platform
