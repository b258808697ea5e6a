// The measuring entry point: argument checks and their messages, and per-thread renderers.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine-render/src/text_measure.h"
#include "tests/cpp/render/text_fixtures.h"

namespace engine_render {
namespace {

using testing::kMonoLine;
using testing::mono;

MeasureTextArgs mono_args(std::string_view text) {
  MeasureTextArgs a;
  a.text = text;
  a.font_family = kMonospaceFamily;
  a.font_size = testing::kMonoSize;
  return a;
}

TextSize size_of(const MeasureTextResult& r) {
  const auto* size = std::get_if<TextSize>(&r);
  EXPECT_NE(size, nullptr);
  return size ? *size : TextSize{-1, -1};
}

std::string error_of(const MeasureTextResult& r) {
  const auto* error = std::get_if<MeasureTextError>(&r);
  return error ? error->message : "(measured)";
}

TEST(MeasureText, RefusesBadArgumentsInOrder) {
  struct Case {
    void (*change)(MeasureTextArgs&);
    const char* message;
  };
  const Case cases[] = {
      {[](MeasureTextArgs& a) { a.font_style = "Italic"; },
       "measure_text: `font_style` must be one of: normal, italic"},
      {[](MeasureTextArgs& a) { a.wrap = "WORD"; },
       "measure_text: `wrap` must be one of: word, none"},
      {[](MeasureTextArgs& a) { a.overflow = ""; },
       "measure_text: `overflow` must be one of: clip, ellipsis"},
      {[](MeasureTextArgs& a) { a.font_size = 0; },
       "measure_text: `font_size` must be a positive number"},
      {[](MeasureTextArgs& a) { a.font_size = -0.0f; },
       "measure_text: `font_size` must be a positive number"},
      {[](MeasureTextArgs& a) { a.font_size = -1; },
       "measure_text: `font_size` must be a positive number"},
      {[](MeasureTextArgs& a) { a.font_size = std::nanf(""); },
       "measure_text: `font_size` must be a positive number"},
      {[](MeasureTextArgs& a) { a.font_size = INFINITY; },
       "measure_text: `font_size` must be a positive number"},
      // With several bad arguments the first in checking order is reported.
      {[](MeasureTextArgs& a) { a.font_size = 0, a.overflow = "x", a.font_style = "bold"; },
       "measure_text: `font_style` must be one of: normal, italic"},
  };
  for (const Case& c : cases) {
    MeasureTextArgs args = mono_args("abc");
    c.change(args);
    EXPECT_EQ(error_of(measure_text(args)), c.message);
  }
}

TEST(MeasureText, UncheckedArgumentsStillMeasure) {
  for (float odd : {std::nanf(""), INFINITY, -INFINITY, -1e9f, 1e30f}) {
    MeasureTextArgs args = mono_args("ab cd");
    args.font_weight = odd;
    args.letter_spacing = odd;
    args.line_height = odd;
    args.max_width = odd;
    TextSize size = size_of(measure_text(args));
    EXPECT_TRUE(std::isfinite(size.width) && std::isfinite(size.height)) << odd;
  }
  MeasureTextArgs huge = mono_args("ab");
  huge.font_size = 3e38f;
  TextSize size = size_of(measure_text(huge));
  EXPECT_FALSE(std::isnan(size.width));
}

TEST(MeasureText, FollowsTheTextNodeRules) {
  MeasureTextArgs args = mono_args("aaa bbb ccc");
  // Without a width, word wrap does not wrap.
  EXPECT_EQ(size_of(measure_text(args)), (TextSize{mono(11), kMonoLine}));
  args.max_width = mono(3);
  EXPECT_EQ(size_of(measure_text(args)), (TextSize{mono(3), 3 * kMonoLine}));
  args.max_lines = 0;
  EXPECT_EQ(size_of(measure_text(args)), (TextSize{mono(3), 3 * kMonoLine}));
  args.max_lines = 2;
  EXPECT_EQ(size_of(measure_text(args)), (TextSize{mono(3), 2 * kMonoLine}));

  MeasureTextArgs three = mono_args("a\nb\nc");
  three.overflow = "ellipsis";
  three.max_lines = 1;
  EXPECT_EQ(size_of(measure_text(three)), (TextSize{mono(2), kMonoLine}));

  MeasureTextArgs widest = mono_args("ab   \nabcd\nabc");
  EXPECT_EQ(size_of(measure_text(widest)).width, mono(4));
  // Italic is slanted, not widened.
  widest.font_style = "italic";
  EXPECT_EQ(size_of(measure_text(widest)).width, mono(4));
}

TEST(MeasureText, EachThreadMeasuresWithItsOwnRenderer) {
  TextSize expected = size_of(measure_text(mono_args("hello world")));
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (size_of(measure_text(mono_args("hello world"))) == expected) matches.fetch_add(1);
      }
      // The same renderer answers terminal cell sizes.
      TextSize cell = shaper::with([](TextRenderer& r) {
        return r.monospace_cell_size(kMonospaceFamily, testing::kMonoSize);
      });
      if (cell == TextSize{mono(1), kMonoLine}) matches.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches.load(), 6 * 21);
}

TEST(MeasureText, ReenteringTheShaperIsAnInternalError) {
  EXPECT_THROW(shaper::with([](TextRenderer&) { return measure_text(mono_args("a")); }),
               engine_core::InternalError);
  EXPECT_EQ(size_of(measure_text(mono_args("a"))), (TextSize{mono(1), kMonoLine}));
}

TEST(MeasureText, RegisteredFontsAreMeasurableOnAnyThreadAtOnce) {
  MeasureTextArgs args = mono_args("iii");
  args.font_family = "Vyr Test Mono";
  // Make this thread's renderer before the registration.
  EXPECT_LT(size_of(measure_text(args)).width, mono(3) / 2);
  std::thread([&] {
    auto data = testing::read_file(std::string(VYR_TEST_FIXTURES) + "/TestMono.ttf");
    ASSERT_FALSE(data.empty());
    fonts::register_font(std::move(data));
    EXPECT_EQ(size_of(measure_text(args)).width, mono(3));
  }).join();
  EXPECT_EQ(size_of(measure_text(args)).width, mono(3));
}

// Sizes are kept per thread by everything that decides them: measuring the same text again with
// any one input changed gives what a renderer that never saw the text gives.
TEST(MeasureText, KeptSizesAnswerOnlyTheSameQuestion) {
  using Change = void (*)(MeasureTextArgs&);
  const Change changes[] = {
      [](MeasureTextArgs&) {},
      [](MeasureTextArgs& a) { a.max_width = 3 * mono(1); },
      [](MeasureTextArgs& a) { a.max_width = 3 * mono(1), a.max_lines = 1; },
      [](MeasureTextArgs& a) { a.max_width = 3 * mono(1), a.wrap = "none"; },
      [](MeasureTextArgs& a) { a.max_width = 3 * mono(1), a.overflow = "ellipsis"; },
      [](MeasureTextArgs& a) { a.letter_spacing = 2; },
      [](MeasureTextArgs& a) { a.line_height = 2; },
      [](MeasureTextArgs& a) { a.font_size = 2 * testing::kMonoSize; },
      [](MeasureTextArgs& a) { a.font_family = kDefaultFamily; },
      [](MeasureTextArgs& a) { a.font_weight = 700, a.font_family = kDefaultFamily; },
      [](MeasureTextArgs& a) { a.font_style = "italic", a.font_family = kDefaultFamily; },
      [](MeasureTextArgs& a) { a.text = "ab cd ef"; },
  };
  auto measure = [](Change change) {
    MeasureTextArgs args = mono_args("ab cd ef gh");
    change(args);
    return size_of(measure_text(args));
  };
  // Each on a thread of its own, whose renderer has measured nothing yet.
  std::vector<TextSize> fresh;
  for (Change change : changes) std::thread([&] { fresh.push_back(measure(change)); }).join();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      EXPECT_EQ(measure(changes[i]), fresh[i]) << "change " << i << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace engine_render
