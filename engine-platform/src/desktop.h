// The desktop's preferences that reach us over the session bus and GSettings: the colour scheme
// from the desktop portal, and the window manager's action for a title-bar double click.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace engine_platform::desktop {

// The portal's `color-scheme` preference.
enum class ColorScheme : uint8_t { NoPreference, Dark, Light };

// Follows the desktop portal's colour scheme over the session bus while a loop runs. Used on
// the loop thread only; the portal's change signals are taken in by `current` and `poll`.
class ColorSchemeWatch {
 public:
  // Reads the current scheme and subscribes to its changes; nothing when no session bus is
  // configured or it can't be reached.
  static std::unique_ptr<ColorSchemeWatch> start();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;
  ~ColorSchemeWatch();

  // The portal's current answer; nothing when it gave none.
  std::optional<ColorScheme> current();
  // Whether the portal signalled a change since the last poll.
  bool poll();

  struct State;

 private:
  explicit ColorSchemeWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether the desktop prefers a dark look: the portal's colour scheme (`scheme`, when there is a
// session bus), else whether the XSETTINGS theme's name ends in "-dark"; false when only the
// portal answered, with no preference; nothing when neither tells.
std::optional<bool> prefers_dark(ColorSchemeWatch* scheme);

// The window manager's `action-double-click-titlebar` preference from GSettings; nothing when
// its schema is not installed.
std::optional<std::string> titlebar_double_click_setting();

}  // namespace engine_platform::desktop
