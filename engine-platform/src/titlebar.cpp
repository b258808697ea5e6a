// Title-bar queries. X11 publishes no title-bar action, so a double click zooms.
#include "engine-platform/src/titlebar.h"

namespace engine_platform {

namespace {

constexpr std::chrono::milliseconds kDefaultDoubleClick{500};

}  // namespace

std::chrono::milliseconds double_click_time() {
  return kDefaultDoubleClick;
}

TitleBarAction title_bar_double_click() {
  return TitleBarAction::Zoom;
}

}  // namespace engine_platform
