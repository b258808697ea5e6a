// Key names, editing-key codes and clipboard chords, and our own table from the windowing
// library's keycodes to W3C key values (its own key names are not the ones listeners see).
#include "engine-platform/src/keys.h"

#include "engine-core/src/strings.h"

#include <array>
#include <utility>

namespace engine_platform {
namespace {

// These three tests use plain ranges, so the locale plays no part and every byte of a multi-byte
// UTF-8 character fails them all.
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// W3C name and listener-facing name of every editing key, in engine key code order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kEditingKeys{{
    {"Tab", "tab"},
    {"Enter", "enter"},
    {"Space", "space"},
    {"Escape", "escape"},
    {"Backspace", "backspace"},
    {"Delete", "delete"},
    {"ArrowLeft", "arrow_left"},
    {"ArrowRight", "arrow_right"},
    {"ArrowUp", "arrow_up"},
    {"ArrowDown", "arrow_down"},
    {"Home", "home"},
    {"End", "end"},
    {"PageUp", "page_up"},
    {"PageDown", "page_down"},
}};

// Indexes 0 to 11 serve the keycode run from F1 and 12 to 23 the run from F13; `w3c_named_key`
// computes the index, so the order must stay.
constexpr std::array<std::string_view, 24> kFunctionKeys{
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// One row of the table below. Several keycodes may share a name, but a keycode listed twice would
// only ever give its first row.
struct KeycodeName {
  int32_t keycode;
  std::string_view name;
};

// Non-printing keys with a W3C value. Keypad digits and operators are left out on purpose:
// they are character keys, typing what their label shows.
constexpr KeycodeName kNamedKeycodes[] = {
    {keycode::kBackspace, "Backspace"},
    {keycode::kTab, "Tab"},
    {keycode::kReturn, "Enter"},
    {keycode::kReturn2, "Enter"},
    {keycode::kKpEnter, "Enter"},
    {keycode::kEscape, "Escape"},
    {keycode::kSpace, "Space"},
    {keycode::kDelete, "Delete"},
    {keycode::kCapsLock, "CapsLock"},
    {keycode::kPrintScreen, "PrintScreen"},
    {keycode::kScrollLock, "ScrollLock"},
    {keycode::kPause, "Pause"},
    {keycode::kInsert, "Insert"},
    {keycode::kHome, "Home"},
    {keycode::kPageUp, "PageUp"},
    {keycode::kEnd, "End"},
    {keycode::kPageDown, "PageDown"},
    {keycode::kRight, "ArrowRight"},
    {keycode::kLeft, "ArrowLeft"},
    {keycode::kDown, "ArrowDown"},
    {keycode::kUp, "ArrowUp"},
    {keycode::kNumLockClear, "NumLock"},
    {keycode::kApplication, "ContextMenu"},
    {keycode::kMenu, "ContextMenu"},
    {keycode::kPower, "Power"},
    {keycode::kExecute, "Execute"},
    {keycode::kHelp, "Help"},
    {keycode::kSelect, "Select"},
    {keycode::kAgain, "Again"},
    {keycode::kUndo, "Undo"},
    {keycode::kCut, "Cut"},
    {keycode::kCopy, "Copy"},
    {keycode::kPaste, "Paste"},
    {keycode::kFind, "Find"},
    {keycode::kMute, "AudioVolumeMute"},
    {keycode::kVolumeUp, "AudioVolumeUp"},
    {keycode::kVolumeDown, "AudioVolumeDown"},
    {keycode::kCancel, "Cancel"},
    {keycode::kClear, "Clear"},
    {keycode::kCrSel, "CrSel"},
    {keycode::kExSel, "ExSel"},
    {keycode::kLCtrl, "Control"},
    {keycode::kRCtrl, "Control"},
    {keycode::kLShift, "Shift"},
    {keycode::kRShift, "Shift"},
    {keycode::kLAlt, "Alt"},
    {keycode::kRAlt, "Alt"},
    {keycode::kLGui, "Meta"},
    {keycode::kRGui, "Meta"},
    {keycode::kMode, "AltGraph"},
    {keycode::kAudioNext, "MediaTrackNext"},
    {keycode::kAudioPrev, "MediaTrackPrevious"},
    {keycode::kAudioStop, "MediaStop"},
    {keycode::kAudioPlay, "MediaPlayPause"},
    {keycode::kAudioMute, "AudioVolumeMute"},
    {keycode::kMediaSelect, "LaunchMediaPlayer"},
    {keycode::kWww, "LaunchWebBrowser"},
    {keycode::kMail, "LaunchMail"},
    {keycode::kCalculator, "LaunchCalculator"},
    {keycode::kComputer, "LaunchApplication1"},
    {keycode::kAcSearch, "BrowserSearch"},
    {keycode::kAcHome, "BrowserHome"},
    {keycode::kAcBack, "BrowserBack"},
    {keycode::kAcForward, "BrowserForward"},
    {keycode::kAcStop, "BrowserStop"},
    {keycode::kAcRefresh, "BrowserRefresh"},
    {keycode::kAcBookmarks, "BrowserFavorites"},
    {keycode::kBrightnessDown, "BrightnessDown"},
    {keycode::kBrightnessUp, "BrightnessUp"},
    {keycode::kDisplaySwitch, "DisplaySwap"},
    {keycode::kEject, "Eject"},
    {keycode::kSleep, "Standby"},
    {keycode::kApp1, "LaunchApplication1"},
    {keycode::kApp2, "LaunchApplication2"},
    {keycode::kAudioRewind, "MediaRewind"},
    {keycode::kAudioFastForward, "MediaFastForward"},
};

struct KeypadChar {
  int32_t keycode;
  char c;
};
// Consulted only for events that brought no text. Keypad 1 to 9 are computed instead; 0 needs a
// row because its scancode follows that of 9.
constexpr KeypadChar kKeypadChars[] = {
    {keycode::kKpDivide, '/'}, {keycode::kKpMultiply, '*'}, {keycode::kKpMinus, '-'},
    {keycode::kKpPlus, '+'},   {keycode::kKpPeriod, '.'},   {keycode::kKpEquals, '='},
    {keycode::kKpComma, ','},  {keycode::kKp0, '0'},
};

}  // namespace

// Copies byte by byte, so non-ASCII text passes through unchanged. Applied to the first column of
// `kEditingKeys` it yields the second, which keeps `key_name` and `engine_key` in agreement.
std::string snake_case_key_name(std::string_view w3c_name) {
  std::string out;
  out.reserve(w3c_name.size() + 4);
  for (std::size_t i = 0; i < w3c_name.size(); ++i) {
    char c = w3c_name[i];
    if (is_ascii_upper(c)) {
      // Looks at the source, not at `out`, whose letters are already lower-cased: testing `out`
      // would turn "TV" into "t_v". The `i > 0` test comes first so that the index can't wrap.
      if (i > 0 && (is_ascii_lower(w3c_name[i - 1]) || is_ascii_digit(w3c_name[i - 1]))) {
        out += '_';
      }
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> key_name(const LogicalKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return snake_case_key_name(named->name);
  if (const auto* character = std::get_if<CharacterKey>(&key)) return character->text;
  return std::nullopt;
}

// The position in `kEditingKeys` is the code, so the table and `EditingKey` must keep the same
// order.
std::optional<uint8_t> editing_key_code(const LogicalKey& key) {
  const auto* named = std::get_if<NamedKey>(&key);
  // A character key gets no code even when its text is "Tab" or a blank; the space bar has one
  // because `w3c_named_key` names it "Space".
  if (!named) return std::nullopt;
  for (std::size_t i = 0; i < kEditingKeys.size(); ++i) {
    if (kEditingKeys[i].first == named->name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// The match is exact: "ArrowLeft" finds nothing here, only "arrow_left" does.
std::optional<uint8_t> engine_key(std::string_view name) {
  for (std::size_t i = 0; i < kEditingKeys.size(); ++i) {
    if (kEditingKeys[i].second == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::optional<ClipboardShortcut> shortcut_for_key_text(std::string_view text, bool shift) {
  // Counts bytes, so "é", two bytes in UTF-8, is turned away along with empty text, before
  // `text[0]` is read.
  if (text.size() != 1) return std::nullopt;
  char c = text[0];
  // Folds case first, so "C" typed with Caps Lock on still copies; whether Shift is held comes
  // from `shift` alone.
  if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  if (!is_ascii_lower(c)) return std::nullopt;
  using Kind = ClipboardShortcut::Kind;
  switch (c) {
    case 'c':
      // Shift matters for this letter only: with it held, V still gives `Paste` and Z still gives
      // `Shortcut` with 'z'.
      return ClipboardShortcut{shift ? Kind::TerminalCopy : Kind::Copy, 0};
    case 'x':
      return ClipboardShortcut{Kind::Cut, 0};
    case 'v':
      return ClipboardShortcut{Kind::Paste, 0};
    default:
      return ClipboardShortcut{Kind::Shortcut, c};
  }
}

// Reads only `event.key`. That control is held, and whether a release or a repeat counts, is for
// the caller to decide.
std::optional<ClipboardShortcut> translate_clipboard_shortcut(const KeyEvent& event, bool shift) {
  const auto* character = std::get_if<CharacterKey>(&event.key);
  if (!character) return std::nullopt;
  return shortcut_for_key_text(character->text, shift);
}

std::optional<std::string_view> w3c_named_key(int32_t code) {
  if (code >= keycode::kF1 && code <= keycode::kF12) {
    return kFunctionKeys[static_cast<std::size_t>(code - keycode::kF1)];
  }
  if (code >= keycode::kF13 && code <= keycode::kF24) {
    // The second run starts at index 12: the keycode two past `kF13` gives 14, "F15".
    return kFunctionKeys[static_cast<std::size_t>(code - keycode::kF13 + 12)];
  }
  for (const KeycodeName& entry : kNamedKeycodes) {
    // The view points at a string literal, so it stays valid after the call.
    if (entry.keycode == code) return entry.name;
  }
  return std::nullopt;
}

LogicalKey logical_key_from_keycode(int32_t code, std::string_view text) {
  // Names go first, so Enter or Space stays a named key even when the event also typed a
  // character.
  if (auto name = w3c_named_key(code)) return NamedKey{std::string(*name)};
  // Typed text beats the keypad tables and the keycode, so layout and Shift are respected.
  if (!text.empty()) return CharacterKey{std::string(text)};
  if (code >= keycode::kKp1 && code <= keycode::kKp9) {
    // `kKp3` is two past `kKp1`, and '1' + 2 is '3'.
    return CharacterKey{std::string(1, static_cast<char>('1' + (code - keycode::kKp1)))};
  }
  for (const KeypadChar& entry : kKeypadChars) {
    if (entry.keycode == code) return CharacterKey{std::string(1, entry.c)};
  }
  // Printable keys are their own code point; control characters and surrogates are not keys.
  bool printable = code >= 0x20 && code <= 0x10FFFF && !(code >= 0x7F && code < 0xA0) &&
                   !(code >= 0xD800 && code <= 0xDFFF);
  // Keycodes made from scancodes have bit 30 set, far above 0x10FFFF, so those without a name or
  // keypad character end here, as does `kUnknown`.
  if (!printable) return UnidentifiedKey{};
  std::string out;
  // The keycode is a code point, not a byte: 0xE9 becomes the two bytes of "é".
  engine_core::append_utf8(out, static_cast<uint32_t>(code));
  return CharacterKey{std::move(out)};
}

}  // namespace engine_platform
