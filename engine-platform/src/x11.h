// The few X11 calls SDL2 does not make for us, or not as we need them: moving a window with the
// pointer through the window manager, a window title every client can read, and reading the
// desktop's XSETTINGS. Kept apart because Xlib's macros (None,
// Window, Status) clash with the engine's names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct SDL_Window;

namespace engine_platform::x11 {

// Asks the window manager to move `window` with the pointer (_NET_WM_MOVERESIZE), as a press on
// its title bar would. False when the window is not an X11 window.
bool start_window_move(SDL_Window* window);

// Stores `title` (UTF-8) as the window's name and icon name, both the ICCCM and the EWMH
// properties, typed UTF8_STRING: SDL types the ICCCM ones after the locale's encoding name, which
// under some locales ("UTF-8" under C.UTF-8) no other X client can decode. False when the window
// is not an X11 window.
bool set_window_title(SDL_Window* window, std::string_view title);

// The integer setting `name` of an XSETTINGS property value, as the desktop's settings manager
// publishes it; nothing when it is absent, not an integer or the data is malformed.
std::optional<int32_t> xsettings_int(std::span<const uint8_t> data, std::string_view name);

// The integer setting `name` published on the display named by DISPLAY; nothing without a
// display or a settings manager.
std::optional<int32_t> read_xsettings_int(std::string_view name);

}  // namespace engine_platform::x11
