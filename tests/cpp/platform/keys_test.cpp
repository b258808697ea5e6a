// Key names, editing-key codes, control+letter chords and the keycode table that feeds them.
#include <gtest/gtest.h>

#include "engine-platform/src/keys.h"

namespace engine_platform {
namespace {

using Kind = ClipboardShortcut::Kind;

// An underscore is decided by the character just before a capital. In "TV3DMode" the V follows a
// capital and gets none, the D follows the digit 3 and gets one, and the M follows a capital D and
// gets none, which gives "tv3_dmode".
TEST(KeyName, NamedKeysBecomeSnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"ArrowLeft", "arrow_left"},
      {"PageDown", "page_down"},
      {"F1", "f1"},
      {"F12", "f12"},
      {"AudioVolumeUp", "audio_volume_up"},
      {"CapsLock", "caps_lock"},
      // An underscore follows only a lower-case letter or a digit.
      {"TVInput", "tvinput"},
      {"TV3DMode", "tv3_dmode"},
      {"Enter", "enter"},
      {"", ""},
      // Non-ASCII and punctuation are copied as they are and never earn an underscore.
      {"Ä_x-Y", "Ä_x-y"},
      {"ÄB", "Äb"},
  };
  // An empty name still yields an engaged optional holding "", which differs from the nullopt that
  // an unidentified key gives.
  for (const auto& [w3c, expected] : cases) {
    EXPECT_EQ(key_name(NamedKey{w3c}), std::optional<std::string>(expected)) << w3c;
  }
}

// Character text skips the snake-case step, so "A" stays "A" where a NamedKey would be
// lower-cased.
TEST(KeyName, CharacterKeysStayAsTyped) {
  for (const char* text : {"A", "a", "!", "é", "ab"}) {
    EXPECT_EQ(key_name(CharacterKey{text}), std::optional<std::string>(text));
  }
  // Keys without a name give nullopt rather than an empty string, so a caller has to check before
  // it dereferences the result.
  EXPECT_EQ(key_name(UnidentifiedKey{}), std::nullopt);
  EXPECT_EQ(key_name(DeadKey{}), std::nullopt);
}

TEST(EditingKeys, EveryEditingKeyHasItsCodeAndNothingElseHasOne) {
  // The position in this array is the expected code, from Tab at 0 to PageDown at 13. Reordering
  // the entries changes what the test demands.
  const char* w3c[] = {"Tab",    "Enter",     "Space",      "Escape",  "Backspace",
                       "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown",
                       "Home",   "End",       "PageUp",     "PageDown"};
  // The bound must match the array length. The round trip inside goes from the W3C name through
  // key_name to engine_key, for example "PageDown" to "page_down" to 13.
  for (uint8_t code = 0; code < 14; ++code) {
    EXPECT_EQ(editing_key_code(NamedKey{w3c[code]}), std::optional<uint8_t>(code)) << w3c[code];
    // The listener-facing name of each editing key leads back to the same code.
    EXPECT_EQ(engine_key(*key_name(NamedKey{w3c[code]})), std::optional<uint8_t>(code));
  }
  EXPECT_EQ(editing_key_code(NamedKey{"F1"}), std::nullopt);
  EXPECT_EQ(editing_key_code(NamedKey{"Insert"}), std::nullopt);
  // The two lookups take different spellings: editing_key_code knows "ArrowLeft" and refuses
  // "arrow_left", while engine_key does the reverse.
  EXPECT_EQ(editing_key_code(NamedKey{"arrow_left"}), std::nullopt);
  // The kind of key decides before its text does, so a typed space or the text "Tab" in a
  // CharacterKey has no editing code.
  EXPECT_EQ(editing_key_code(CharacterKey{" "}), std::nullopt);
  EXPECT_EQ(editing_key_code(CharacterKey{"Tab"}), std::nullopt);
  EXPECT_EQ(editing_key_code(UnidentifiedKey{}), std::nullopt);
  EXPECT_EQ(engine_key("ArrowLeft"), std::nullopt);
  EXPECT_EQ(engine_key("f1"), std::nullopt);
  EXPECT_EQ(engine_key(""), std::nullopt);
}

TEST(ClipboardShortcuts, ControlLetterChords) {
  struct Case {
    LogicalKey key;
    bool shift;
    // Holds nullopt when the key forms no chord, which differs from a Shortcut that carries a
    // letter.
    std::optional<ClipboardShortcut> expected;
  };
  // Shift changes the result for the letter c alone among these rows: x stays Cut and v stays
  // Paste. The flag decides, not the letter's case, since "c" and "C" with shift both give
  // TerminalCopy. Other letters are carried in lower case, so "Z" arrives as 'z'. Text must be one
  // ASCII letter, which rules out "é", "ab" and the empty string.
  const Case cases[] = {
      {CharacterKey{"c"}, false, ClipboardShortcut{Kind::Copy, 0}},
      {CharacterKey{"c"}, true, ClipboardShortcut{Kind::TerminalCopy, 0}},
      {CharacterKey{"C"}, true, ClipboardShortcut{Kind::TerminalCopy, 0}},
      {CharacterKey{"x"}, true, ClipboardShortcut{Kind::Cut, 0}},
      {CharacterKey{"v"}, false, ClipboardShortcut{Kind::Paste, 0}},
      {CharacterKey{"V"}, true, ClipboardShortcut{Kind::Paste, 0}},
      {CharacterKey{"a"}, false, ClipboardShortcut{Kind::Shortcut, 'a'}},
      {CharacterKey{"Z"}, true, ClipboardShortcut{Kind::Shortcut, 'z'}},
      {CharacterKey{"1"}, false, std::nullopt},
      {CharacterKey{"["}, false, std::nullopt},
      {CharacterKey{"é"}, false, std::nullopt},
      {CharacterKey{"ab"}, false, std::nullopt},
      {CharacterKey{""}, false, std::nullopt},
      {NamedKey{"Enter"}, false, std::nullopt},
      {NamedKey{"C"}, false, std::nullopt},
      {UnidentifiedKey{}, false, std::nullopt},
      {DeadKey{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Shift is not part of this event; it reaches the translation as a separate argument.
    KeyEvent event{c.key, true, false, std::nullopt};
    EXPECT_EQ(translate_clipboard_shortcut(event, c.shift), c.expected)
        << key_name(c.key).value_or("<none>") << " shift=" << c.shift;
  }
}

TEST(KeycodeTable, NamedKeysCharactersAndUnknowns) {
  struct Case {
    int32_t keycode;
    const char* text;
    LogicalKey expected;
  };
  // The text matters only for printable keys: 'a' with "A" gives "A", and with no text falls back
  // to "a". Keypad digits 1 to 9 run consecutively, so kKp1 + 4 is "5", while 0 has its own
  // constant. Control codes (0x01, 0x85), a surrogate (0xD800), a negative value and a scancode
  // beyond the table name no character and become UnidentifiedKey.
  const Case cases[] = {
      {keycode::kReturn, "", NamedKey{"Enter"}},
      {keycode::kKpEnter, "", NamedKey{"Enter"}},
      {keycode::kTab, "", NamedKey{"Tab"}},
      {keycode::kBackspace, "", NamedKey{"Backspace"}},
      {keycode::kDelete, "", NamedKey{"Delete"}},
      {keycode::kEscape, "", NamedKey{"Escape"}},
      // Space is a named key even though it types a character.
      {keycode::kSpace, " ", NamedKey{"Space"}},
      {keycode::kLeft, "", NamedKey{"ArrowLeft"}},
      {keycode::kRight, "", NamedKey{"ArrowRight"}},
      {keycode::kUp, "", NamedKey{"ArrowUp"}},
      {keycode::kDown, "", NamedKey{"ArrowDown"}},
      {keycode::kHome, "", NamedKey{"Home"}},
      {keycode::kEnd, "", NamedKey{"End"}},
      {keycode::kPageUp, "", NamedKey{"PageUp"}},
      {keycode::kPageDown, "", NamedKey{"PageDown"}},
      {keycode::kF1, "", NamedKey{"F1"}},
      {keycode::kF12, "", NamedKey{"F12"}},
      {keycode::kF13, "", NamedKey{"F13"}},
      {keycode::kF24, "", NamedKey{"F24"}},
      {keycode::kCapsLock, "", NamedKey{"CapsLock"}},
      {keycode::kVolumeUp, "", NamedKey{"AudioVolumeUp"}},
      {keycode::kRShift, "", NamedKey{"Shift"}},
      {keycode::kLGui, "", NamedKey{"Meta"}},
      // A printable key is the character it typed, else its own unshifted character.
      {'a', "A", CharacterKey{"A"}},
      {'a', "", CharacterKey{"a"}},
      {'1', "!", CharacterKey{"!"}},
      {0xE9, "", CharacterKey{"é"}},
      {keycode::kKp1 + 4, "", CharacterKey{"5"}},
      {keycode::kKp0, "", CharacterKey{"0"}},
      {keycode::kKpPlus, "", CharacterKey{"+"}},
      {keycode::kUnknown, "", UnidentifiedKey{}},
      {0x01, "", UnidentifiedKey{}},
      {0x85, "", UnidentifiedKey{}},
      {0xD800, "", UnidentifiedKey{}},
      {-5, "", UnidentifiedKey{}},
      {keycode::from_scancode(4000), "", UnidentifiedKey{}},
  };
  for (const Case& c : cases) {
    // Hexadecimal output affects the failure message only; it makes bit 30 of a scancode keycode
    // visible as the leading 4.
    EXPECT_EQ(logical_key_from_keycode(c.keycode, c.text), c.expected) << std::hex << c.keycode;
  }
}

TEST(KeycodeTable, ScancodeKeycodesFollowTheUsbUsagePage) {
  // The numbering the table is built on: USB HID usages with bit 30 set.
  EXPECT_EQ(keycode::kCapsLock, 0x40000039);
  EXPECT_EQ(keycode::kF1, 0x4000003A);
  EXPECT_EQ(keycode::kRight, 0x4000004F);
  EXPECT_EQ(keycode::kUp, 0x40000052);
  EXPECT_EQ(keycode::kKpEnter, 0x40000058);
  // The modifiers sit in a block of their own, from usage 0xE0 to 0xE7, far from the other keys
  // checked here.
  EXPECT_EQ(keycode::kLCtrl, 0x400000E0);
  EXPECT_EQ(keycode::kRGui, 0x400000E7);
  // With the text argument left out, the keycode alone must be enough to find a named key, which
  // key_name then turns into snake case.
  EXPECT_EQ(key_name(logical_key_from_keycode(keycode::kPageDown)),
            std::optional<std::string>("page_down"));
  // The reported name comes from the table's key name, not from the constant, so kMediaSelect
  // appears as "launch_media_player".
  EXPECT_EQ(key_name(logical_key_from_keycode(keycode::kMediaSelect)),
            std::optional<std::string>("launch_media_player"));
}

}  // namespace
}  // namespace engine_platform
