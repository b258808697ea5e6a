// The system clipboard for plain text: the X11 CLIPBOARD selection over a connection of our own,
// so that text travels whole, NUL bytes and all, and in increments when it is large.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engine_platform {

// Why the windowing system refused, in its own words.
struct PlatformError {
  std::string message;
};

// A handle on the process's one clipboard connection. The connection is made with the first
// handle and kept until the process exits, so text written from a thread that has since ended
// stays on the clipboard; a child made by fork makes one of its own. Needs a display; handles
// may be used from any thread, and their accesses are serialised process-wide.
class Clipboard {
 public:
  static std::variant<Clipboard, PlatformError> open();

  // The clipboard's text, with every part that is not valid UTF-8 read as U+FFFD; nothing when
  // it holds no text. Fails when the clipboard's owner is silent for a second, takes more than
  // a few seconds in all, or sends more text than a read takes.
  std::variant<std::optional<std::string>, PlatformError> read();
  // Puts the whole text on the clipboard.
  std::optional<PlatformError> write(std::string_view text);

 private:
  Clipboard() = default;
};

}  // namespace engine_platform
