// The platform layer over SDL2.
#include "engine-platform/src/lib.h"

#include <SDL.h>

#include <mutex>
#include <utility>

namespace engine_platform {

namespace {

std::mutex& clipboard_mutex() {
  static std::mutex m;
  return m;
}

// Drivers without a display keep a private clipboard that no other program sees.
bool has_system_clipboard() {
  const char* driver = SDL_GetCurrentVideoDriver();
  std::string_view name = driver ? driver : "";
  return name == "x11" || name == "wayland" || name == "cocoa" || name == "windows";
}

}  // namespace

void set_sdl_hints() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // X11 skips a click that comes within a few milliseconds of the window gaining focus; a
  // toolkit gets every click, including the one that activates its window.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // X11 unless the environment asks for another driver.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_DEFAULT);
}

std::variant<Clipboard, PlatformError> Clipboard::open() {
  std::lock_guard lock(clipboard_mutex());
  set_sdl_hints();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return PlatformError{SDL_GetError()};
  if (!has_system_clipboard()) {
    std::string driver = SDL_GetCurrentVideoDriver();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return PlatformError{"the \"" + driver + "\" video driver has no system clipboard"};
  }
  Clipboard c;
  c.open_ = true;
  return c;
}

Clipboard::Clipboard(Clipboard&& other) noexcept : open_(std::exchange(other.open_, false)) {}

Clipboard& Clipboard::operator=(Clipboard&& other) noexcept {
  std::swap(open_, other.open_);
  return *this;
}

Clipboard::~Clipboard() {
  if (!open_) return;
  std::lock_guard lock(clipboard_mutex());
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::variant<std::optional<std::string>, PlatformError> Clipboard::read() {
  std::lock_guard lock(clipboard_mutex());
  if (!SDL_HasClipboardText()) return std::optional<std::string>();
  char* text = SDL_GetClipboardText();
  if (!text) return PlatformError{SDL_GetError()};
  std::string out = text;
  SDL_free(text);
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::optional<PlatformError> Clipboard::write(std::string_view text) {
  std::lock_guard lock(clipboard_mutex());
  std::string copy(text);
  if (SDL_SetClipboardText(copy.c_str()) != 0) return PlatformError{SDL_GetError()};
  return std::nullopt;
}

}  // namespace engine_platform
