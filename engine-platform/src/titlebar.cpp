// Title-bar queries. The double-click action is the window manager's preference in GSettings
// (zoom when the desktop has none); the double-click interval comes from the desktop's
// XSETTINGS when a settings manager runs.
#include "engine-platform/src/titlebar.h"

#include "engine-platform/src/desktop.h"
#include "engine-platform/src/x11.h"

namespace engine_platform {

namespace {

constexpr std::chrono::milliseconds kDefaultDoubleClick{500};
constexpr std::string_view kDoubleClickSetting = "Net/DoubleClickTime";

}  // namespace

std::chrono::milliseconds double_click_time() {
  // A zero or negative interval would make every click, or none, a double click.
  auto published = x11::read_xsettings(kDoubleClickSetting);
  const auto* millis = published ? std::get_if<int32_t>(&*published) : nullptr;
  if (millis && *millis > 0) return std::chrono::milliseconds(*millis);
  return kDefaultDoubleClick;
}

TitleBarAction title_bar_double_click() {
  std::optional<std::string> action = desktop::titlebar_double_click_setting();
  if (!action) return TitleBarAction::Zoom;
  // The window manager also offers maximizing in one direction only; zooming is the nearest.
  if (action->starts_with("toggle-maximize")) return TitleBarAction::Zoom;
  if (*action == "minimize") return TitleBarAction::Minimize;
  return TitleBarAction::None;
}

}  // namespace engine_platform
