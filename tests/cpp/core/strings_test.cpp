// Repairing UTF-8 from outside: what stays, and how many U+FFFD stand for what does not.
#include "engine-core/src/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using engine_core::valid_utf8;

// A cut-off prefix that could still have begun a character counts as one unit: F0 9F 98 gives one
// mark. E0 80 9B gives three, because 80 cannot follow E0 and each byte then stands alone.
TEST(ValidUtf8, EachMaximalSubpartBecomesOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  const auto replaced = [&](int n) {
    std::string out;
    while (n-- > 0) out += r;
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The length 15 is spelled out because a string built from the bare literal would stop at the
  // NUL. The literal after \x9b is split, since a hex escape would also take in the digits 201.
  const Case cases[] = {
      {"valid text stays, NUL and the largest code point too",
       std::string("h\xc3\xa9llo \xe2\x82\xac\0\xf4\x8f\xbf\xbf", 15),
       std::string("h\xc3\xa9llo \xe2\x82\xac\0\xf4\x8f\xbf\xbf", 15)},
      {"an 8-bit control as a raw byte",
       "a\x9b"
       "201~",
       "a" + r + "201~"},
      {"bytes that start nothing", "\xc0\xaf\xf5\xff", r + r + r + r},
      {"overlong forms, byte by byte", "\xe0\x80\x9b|\xf0\x80\x80\x80",
       r + r + r + "|" + r + r + r + r},
      {"a surrogate", "\xed\xa0\x80", r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead bytes F5 to FF, before continuation bytes",
       "\xf5\x80\x80\x80\xf7\xbf\xbf\xbf\xf8\x88\xff\x80", replaced(12)},
      {"a character cut short, at the end and before ASCII", "\xf0\x9f\x98|\xe2\x82", r + "|" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.bytes), c.text);
  }
}

}  // namespace
