// Title-bar queries. X11 publishes no title-bar action, so a double click zooms; the double-click
// interval comes from the desktop's XSETTINGS when a settings manager runs.
#include "engine-platform/src/titlebar.h"

#include "engine-platform/src/x11.h"

namespace engine_platform {

namespace {

constexpr std::chrono::milliseconds kDefaultDoubleClick{500};
constexpr std::string_view kDoubleClickSetting = "Net/DoubleClickTime";

}  // namespace

std::chrono::milliseconds double_click_time() {
  // A zero or negative interval would make every click, or none, a double click.
  auto published = x11::read_xsettings_int(kDoubleClickSetting);
  if (published && *published > 0) return std::chrono::milliseconds(*published);
  return kDefaultDoubleClick;
}

TitleBarAction title_bar_double_click() {
  return TitleBarAction::Zoom;
}

}  // namespace engine_platform
