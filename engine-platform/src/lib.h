// The platform layer: windows, the event loop and the clipboard over the windowing system.
// The only code that includes SDL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine-platform/src/event_loop.h"

namespace engine_platform {

// Why the windowing system refused, in its own words.
struct PlatformError {
  std::string message;
};

// Plain-text access to the system clipboard. Needs a display; every access is serialised
// process-wide, since the windowing library's clipboard is not thread-safe.
class Clipboard {
 public:
  static std::variant<Clipboard, PlatformError> open();
  Clipboard(Clipboard&&) noexcept;
  Clipboard& operator=(Clipboard&&) noexcept;
  ~Clipboard();

  // The clipboard's text; nothing when it holds no text.
  std::variant<std::optional<std::string>, PlatformError> read();
  std::optional<PlatformError> write(std::string_view text);

 private:
  Clipboard() = default;
  bool open_ = false;
};

}  // namespace engine_platform
