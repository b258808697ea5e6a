// Glyphs beyond plain outlines: colour glyphs from layered and bitmap faces, variable faces set
// by the text's weight in measuring and drawing, and the one warning for glyphs that could not
// be drawn. Fixture fonts are built at test time (make_test_fonts.py).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine-core/src/log.h"
#include "engine-render/src/window_renderer.h"
#include "tests/cpp/render/painter_fixture.h"

namespace engine_render::testing {
namespace {

using engine_core::Color;

const Color kRed{1, 0, 0, 1};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Registers a fixture font once per process; false when the file is missing.
bool registered(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes.empty()) return false;
  return std::holds_alternative<std::vector<std::string>>(fonts::register_font(std::move(bytes)));
}

struct GlyphPixels : ::testing::Test {
  Gpu gpu;

  std::vector<Rgba> draw_text(PainterWindow& w, std::string text, std::string family, float size,
                              float weight = 400) {
    engine_core::TextContent content;
    content.text = std::move(text);
    content.font_family = std::move(family);
    content.font_size = size;
    content.font_weight = weight;
    w.add(content, placed(0, 0, float(w.width), float(w.height)), filled(kRed));
    return gpu.render(w.paint(), {});
  }
};

Rgba at(const std::vector<Rgba>& px, uint32_t width, int x, int y) {
  return px[std::size_t(y) * width + std::size_t(x)];
}

TEST_F(GlyphPixels, LayeredColourGlyphsKeepTheirColoursAndTakeTheTextColourWhereAsked) {
  ASSERT_TRUE(registered(VYR_TEST_FIXTURES "/ColorLayers.ttf"));
  PainterWindow w(140, 100);
  // "A": a blue square from x 0 to 60 over the baseline at 80, with a square in the text colour
  // from 20 to 40 inside; "B" is a plain glyph in the text colour from x 70 to 130.
  auto px = draw_text(w, "AB", "Vyr Test Colour", 100);
  struct Probe {
    int x, y;
    Rgba want;
  };
  for (const Probe& p :
       {Probe{10, 30, {0, 0, 1, 1}}, Probe{50, 70, {0, 0, 1, 1}}, Probe{30, 50, {1, 0, 0, 1}},
        Probe{100, 50, {1, 0, 0, 1}}, Probe{65, 50, {0, 0, 0, 0}}, Probe{30, 10, {0, 0, 0, 0}}}) {
    Rgba got = at(px, w.width, p.x, p.y);
    EXPECT_NEAR(got.r, p.want.r, 0.02) << p.x << ", " << p.y;
    EXPECT_NEAR(got.g, p.want.g, 0.02) << p.x << ", " << p.y;
    EXPECT_NEAR(got.b, p.want.b, 0.02) << p.x << ", " << p.y;
    EXPECT_NEAR(got.a, p.want.a, 0.02) << p.x << ", " << p.y;
  }
}

TEST_F(GlyphPixels, BitmapEmojiDrawInColourScaledToTheTextSize) {
  if (!registered(VYR_TEST_EMOJI)) GTEST_SKIP() << "no colour emoji face installed";
  PainterWindow w(64, 64);
  auto px = draw_text(w, "\xF0\x9F\x98\x80", "Noto Color Emoji", 40);  // a grinning face
  int yellow = 0, red_tinted = 0, inked = 0, right = 0, bottom = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      Rgba p = at(px, w.width, x, y);
      if (p.a < 0.5f) continue;
      ++inked;
      right = std::max(right, x);
      bottom = std::max(bottom, y);
      if (p.r > 0.8f && p.g > 0.6f && p.b < 0.4f) ++yellow;
      if (p.r > 0.8f && p.g < 0.2f && p.b < 0.2f) ++red_tinted;
    }
  }
  // The face keeps its own yellow, not the red fill, and is about 40 px wide, not 109.
  EXPECT_GT(yellow, inked / 2);
  EXPECT_EQ(red_tinted, 0);
  EXPECT_NEAR(right, 40, 6);
  EXPECT_LT(bottom, 56);
}

TEST_F(GlyphPixels, VariableWeightSetsAdvancesAndInk) {
  ASSERT_TRUE(registered(VYR_TEST_FIXTURES "/Weights.ttf"));
  // The bar starts 10 px into its advance; it is 20 px wide at the face's default weight.
  struct Case {
    float weight;
    float advance;
    int ink;
  };
  for (const Case& c : {Case{400, 40, 20}, Case{900, 80, 60}, Case{100, 30, 10}, Case{650, 60, 40},
                        Case{1000, 80, 60}}) {
    TextRenderer text;
    ShapeStyle style{std::nullopt, "Vyr Test Weights", {}, c.weight, 100};
    auto [width, height] = text.measure("I", style, std::nullopt);
    EXPECT_FLOAT_EQ(width, c.advance) << c.weight;
    PainterWindow w(100, 100);
    auto px = draw_text(w, "I", "Vyr Test Weights", 100, c.weight);
    int inked = 0;
    for (int x = 0; x < 100; ++x) inked += at(px, w.width, x, 50).a > 0.5f ? 1 : 0;
    EXPECT_EQ(inked, c.ink) << c.weight;
    EXPECT_GT(at(px, w.width, 11, 50).a, 0.9f) << c.weight;
  }
}

TEST_F(GlyphPixels, GlyphsThatCannotBeDrawnWarnOnceForAllText) {
  ASSERT_TRUE(engine_core::log::install("engine_render=warn", false));
  FrameRenderer frame{vector::Renderer(gpu.device, gpu::TextureFormat::Rgba8Unorm), {}, {}};
  using U = gpu::TextureUsage;
  auto target = gpu.device.create_texture(
      {"vyr test target", {16, 16}, gpu::TextureFormat::Rgba8Unorm, U::RenderAttachment});
  vector::GlyphRun broken;
  broken.font = {std::make_shared<const std::vector<uint8_t>>(16, uint8_t{7}), 99, 0};
  broken.color = {1, 0, 0, 1};
  broken.glyphs = {{3, 4, 12}};
  ::testing::internal::CaptureStderr();
  for (int frame_number = 0; frame_number < 3; ++frame_number) {
    vector::Scene scene(16, 16);
    scene.draw_glyphs(broken);
    auto encoder = gpu.device.create_command_encoder("vyr test frame");
    EXPECT_FALSE(
        frame.render_into(scene, gpu.device, gpu.queue, encoder, 16, 16, target.create_view(), {}));
    gpu.queue.submit(encoder.finish());
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  const std::string message = "some glyphs couldn't be drawn (warned once): ";
  auto first = out.find(message);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(message, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("engine_render::text"), std::string::npos) << out;
}

}  // namespace
}  // namespace engine_render::testing
