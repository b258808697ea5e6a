// Keyboard vocabulary of the platform layer: the names listeners see, the engine's editing-key
// codes and the control+letter clipboard chords. Pure functions, free of the windowing library;
// its keycodes enter only as plain integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engine_platform {

// A key with a W3C UI Events `key` value such as "ArrowLeft", "F12" or "Space".
struct NamedKey {
  std::string name;
  friend bool operator==(const NamedKey&, const NamedKey&) = default;
};
// A key that stands for the characters it types, as typed ("a", "A", "!", "é").
struct CharacterKey {
  std::string text;
  friend bool operator==(const CharacterKey&, const CharacterKey&) = default;
};
struct UnidentifiedKey {
  friend bool operator==(const UnidentifiedKey&, const UnidentifiedKey&) = default;
};
struct DeadKey {
  friend bool operator==(const DeadKey&, const DeadKey&) = default;
};
using LogicalKey = std::variant<NamedKey, CharacterKey, UnidentifiedKey, DeadKey>;

struct KeyEvent {
  LogicalKey key;
  bool pressed = false;
  bool repeat = false;
  std::optional<std::string> text;
};

// Engine key codes of the fourteen keys that edit text, move focus and scroll.
enum class EditingKey : uint8_t {
  Tab = 0,
  Enter = 1,
  Space = 2,
  Escape = 3,
  Backspace = 4,
  Delete = 5,
  ArrowLeft = 6,
  ArrowRight = 7,
  ArrowUp = 8,
  ArrowDown = 9,
  Home = 10,
  End = 11,
  PageUp = 12,
  PageDown = 13,
};

// The control+letter chords; `letter` is lower-case and meaningful only for `Shortcut`.
struct ClipboardShortcut {
  enum class Kind : uint8_t { Copy, Cut, Paste, TerminalCopy, Shortcut };
  Kind kind = Kind::Shortcut;
  char letter = 0;
  friend bool operator==(const ClipboardShortcut&, const ClipboardShortcut&) = default;
};

// "PageDown" -> "page_down", "TV3DMode" -> "tv3_dmode": an ASCII capital gets an underscore
// only after a lower-case letter or digit, and is lower-cased; everything else is kept.
std::string snake_case_key_name(std::string_view w3c_name);

// The name listeners see: snake case for named keys, the typed string for character keys,
// nothing for unidentified and dead keys.
std::optional<std::string> key_name(const LogicalKey& key);

// The engine key code of a named key; character keys never have one.
std::optional<uint8_t> editing_key_code(const LogicalKey& key);
// The same lookup by the listener-facing name ("arrow_left" -> 6), as simulated input spells it.
std::optional<uint8_t> engine_key(std::string_view key_name);

// The chord for a key held with control: only a single ASCII letter, in either case, makes one.
std::optional<ClipboardShortcut> shortcut_for_key_text(std::string_view text, bool shift);
std::optional<ClipboardShortcut> translate_clipboard_shortcut(const KeyEvent& event, bool shift);

// The windowing library's keycodes: a printable key is its unshifted character, any other key
// its scancode with bit 30 set. Scancodes follow the USB HID keyboard usage page.
namespace keycode {
inline constexpr int32_t kScancodeMask = int32_t{1} << 30;
constexpr int32_t from_scancode(int32_t scancode) {
  return scancode | kScancodeMask;
}

inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kBackspace = 0x08;
inline constexpr int32_t kTab = 0x09;
inline constexpr int32_t kReturn = 0x0D;
inline constexpr int32_t kEscape = 0x1B;
inline constexpr int32_t kSpace = 0x20;
inline constexpr int32_t kDelete = 0x7F;

inline constexpr int32_t kCapsLock = from_scancode(57);
inline constexpr int32_t kF1 = from_scancode(58);  // F1 to F12 are consecutive
inline constexpr int32_t kF12 = from_scancode(69);
inline constexpr int32_t kPrintScreen = from_scancode(70);
inline constexpr int32_t kScrollLock = from_scancode(71);
inline constexpr int32_t kPause = from_scancode(72);
inline constexpr int32_t kInsert = from_scancode(73);
inline constexpr int32_t kHome = from_scancode(74);
inline constexpr int32_t kPageUp = from_scancode(75);
inline constexpr int32_t kEnd = from_scancode(77);
inline constexpr int32_t kPageDown = from_scancode(78);
inline constexpr int32_t kRight = from_scancode(79);
inline constexpr int32_t kLeft = from_scancode(80);
inline constexpr int32_t kDown = from_scancode(81);
inline constexpr int32_t kUp = from_scancode(82);
inline constexpr int32_t kNumLockClear = from_scancode(83);
inline constexpr int32_t kKpDivide = from_scancode(84);
inline constexpr int32_t kKpMultiply = from_scancode(85);
inline constexpr int32_t kKpMinus = from_scancode(86);
inline constexpr int32_t kKpPlus = from_scancode(87);
inline constexpr int32_t kKpEnter = from_scancode(88);
inline constexpr int32_t kKp1 = from_scancode(89);  // keypad 1 to 9 are consecutive
inline constexpr int32_t kKp9 = from_scancode(97);
inline constexpr int32_t kKp0 = from_scancode(98);
inline constexpr int32_t kKpPeriod = from_scancode(99);
inline constexpr int32_t kApplication = from_scancode(101);
inline constexpr int32_t kPower = from_scancode(102);
inline constexpr int32_t kKpEquals = from_scancode(103);
inline constexpr int32_t kF13 = from_scancode(104);  // F13 to F24 are consecutive
inline constexpr int32_t kF24 = from_scancode(115);
inline constexpr int32_t kExecute = from_scancode(116);
inline constexpr int32_t kHelp = from_scancode(117);
inline constexpr int32_t kMenu = from_scancode(118);
inline constexpr int32_t kSelect = from_scancode(119);
inline constexpr int32_t kAgain = from_scancode(121);
inline constexpr int32_t kUndo = from_scancode(122);
inline constexpr int32_t kCut = from_scancode(123);
inline constexpr int32_t kCopy = from_scancode(124);
inline constexpr int32_t kPaste = from_scancode(125);
inline constexpr int32_t kFind = from_scancode(126);
inline constexpr int32_t kMute = from_scancode(127);
inline constexpr int32_t kVolumeUp = from_scancode(128);
inline constexpr int32_t kVolumeDown = from_scancode(129);
inline constexpr int32_t kKpComma = from_scancode(133);
inline constexpr int32_t kCancel = from_scancode(155);
inline constexpr int32_t kClear = from_scancode(156);
inline constexpr int32_t kReturn2 = from_scancode(158);
inline constexpr int32_t kCrSel = from_scancode(163);
inline constexpr int32_t kExSel = from_scancode(164);
inline constexpr int32_t kLCtrl = from_scancode(224);
inline constexpr int32_t kLShift = from_scancode(225);
inline constexpr int32_t kLAlt = from_scancode(226);
inline constexpr int32_t kLGui = from_scancode(227);
inline constexpr int32_t kRCtrl = from_scancode(228);
inline constexpr int32_t kRShift = from_scancode(229);
inline constexpr int32_t kRAlt = from_scancode(230);
inline constexpr int32_t kRGui = from_scancode(231);
inline constexpr int32_t kMode = from_scancode(257);
inline constexpr int32_t kAudioNext = from_scancode(258);
inline constexpr int32_t kAudioPrev = from_scancode(259);
inline constexpr int32_t kAudioStop = from_scancode(260);
inline constexpr int32_t kAudioPlay = from_scancode(261);
inline constexpr int32_t kAudioMute = from_scancode(262);
inline constexpr int32_t kMediaSelect = from_scancode(263);
inline constexpr int32_t kWww = from_scancode(264);
inline constexpr int32_t kMail = from_scancode(265);
inline constexpr int32_t kCalculator = from_scancode(266);
inline constexpr int32_t kComputer = from_scancode(267);
inline constexpr int32_t kAcSearch = from_scancode(268);
inline constexpr int32_t kAcHome = from_scancode(269);
inline constexpr int32_t kAcBack = from_scancode(270);
inline constexpr int32_t kAcForward = from_scancode(271);
inline constexpr int32_t kAcStop = from_scancode(272);
inline constexpr int32_t kAcRefresh = from_scancode(273);
inline constexpr int32_t kAcBookmarks = from_scancode(274);
inline constexpr int32_t kBrightnessDown = from_scancode(275);
inline constexpr int32_t kBrightnessUp = from_scancode(276);
inline constexpr int32_t kDisplaySwitch = from_scancode(277);
inline constexpr int32_t kEject = from_scancode(281);
inline constexpr int32_t kSleep = from_scancode(282);
inline constexpr int32_t kApp1 = from_scancode(283);
inline constexpr int32_t kApp2 = from_scancode(284);
inline constexpr int32_t kAudioRewind = from_scancode(285);
inline constexpr int32_t kAudioFastForward = from_scancode(286);
}  // namespace keycode

// The W3C `key` value of a non-printing keycode ("ArrowLeft", "F5", "Shift"); nothing for
// printable and unknown keycodes.
std::optional<std::string_view> w3c_named_key(int32_t keycode);

// The logical key of a key event. `text` is the character the event typed, when the windowing
// library paired one with it; without it a printable keycode stands for its own character.
LogicalKey logical_key_from_keycode(int32_t keycode, std::string_view text = {});

}  // namespace engine_platform
