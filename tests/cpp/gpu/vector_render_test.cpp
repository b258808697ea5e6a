// Golden pixels of the vector renderer on EGL: expected values come from the shapes' analytic
// coverage (or a fine supersampling of it), with tolerances tight enough to catch wrong
// coverage, flipped rows, double blending and off-by-one edges.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <functional>

#include "engine-render/src/fonts.h"
#include "engine-render/vector/renderer.h"

namespace gpu = engine_render::gpu;
using namespace engine_render::vector;

namespace {

struct Rgba {
  float r, g, b, a;
};

struct Fixture {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;
  std::optional<Renderer> renderer;
  std::vector<std::string> errors;

  Fixture() {
    auto adapter = instance.request_adapter();
    if (!adapter) {
      ADD_FAILURE() << adapter.error;
      return;
    }
    device = *adapter->request_device({"vyr test device"});
    queue = device.queue();
    device.set_uncaptured_error_callback(
        [this](const gpu::Error& e) { errors.push_back(e.message); });
    renderer.emplace(device, gpu::TextureFormat::Rgba8Unorm);
    EXPECT_TRUE(renderer->valid()) << renderer->error();
  }

  gpu::Texture target(uint32_t w, uint32_t h) {
    using U = gpu::TextureUsage;
    return device.create_texture(
        {"vyr test target",
         {w, h},
         gpu::TextureFormat::Rgba8Unorm,
         U::CopySrc | U::CopyDst | U::RenderAttachment | U::TextureBinding});
  }

  void render(const Scene& scene, const gpu::Texture& into, const RenderMode& mode = RenderWhole{},
              const ExternalTextures& external = {}) {
    auto encoder = device.create_command_encoder("vyr test frame");
    auto failure = renderer->render(scene, device, queue, encoder, into.create_view(),
                                    scene.width(), scene.height(), mode, external);
    EXPECT_FALSE(failure.has_value()) << *failure;
    queue.submit(encoder.finish());
    EXPECT_TRUE(errors.empty()) << errors.front();
  }

  std::vector<uint8_t> bytes(const gpu::Texture& t) {
    return queue.read_texture({t, {0, 0}}, {t.width(), t.height()})
        .value_or(std::vector<uint8_t>{});
  }

  // Renders the scene into a fresh target and reads it back as floats.
  std::vector<Rgba> draw(const Scene& scene) {
    auto t = target(scene.width(), scene.height());
    render(scene, t);
    return floats(bytes(t));
  }

  static std::vector<Rgba> floats(const std::vector<uint8_t>& raw) {
    std::vector<Rgba> out;
    for (size_t i = 0; i + 3 < raw.size(); i += 4) {
      out.push_back(
          {raw[i] / 255.0f, raw[i + 1] / 255.0f, raw[i + 2] / 255.0f, raw[i + 3] / 255.0f});
    }
    return out;
  }
};

Rgba at(const std::vector<Rgba>& pixels, uint32_t width, int x, int y) {
  return pixels[size_t(y) * width + size_t(x)];
}

void expect_rgba(Rgba actual, Rgba expected, float tolerance, const char* where) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << where;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << where;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << where;
  EXPECT_NEAR(actual.a, expected.a, tolerance) << where;
}

// Coverage of each pixel by `inside`, sampled 32 x 32 times.
float supersampled(int x, int y, const std::function<bool(double, double)>& inside) {
  int hits = 0;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) hits += inside(x + (i + 0.5) / 32, y + (j + 0.5) / 32);
  }
  return hits / 1024.0f;
}

// Compares the alpha of every pixel with the supersampled coverage of the shape.
void expect_coverage(const std::vector<Rgba>& pixels, uint32_t w, uint32_t h,
                     const std::function<bool(double, double)>& inside, float tolerance) {
  float worst = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      float expected = supersampled(int(x), int(y), inside);
      float error = std::abs(at(pixels, w, int(x), int(y)).a - expected);
      worst = std::max(worst, error);
      if (error > tolerance) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): alpha "
                      << at(pixels, w, int(x), int(y)).a << ", coverage " << expected;
        return;
      }
    }
  }
  EXPECT_LE(worst, tolerance);
}

const Color kWhite{1, 1, 1, 1};

// Coverage on the CPU, against supersampling: rows crossed only by vertical edges take a short
// cut, so edges that start or end inside a row, holes and slanted edges must all still come out
// as their area.
TEST(Rasterize, CoverageIsTheAreaInsideEveryPixel) {
  struct Case {
    const char* name;
    std::vector<std::vector<Point>> polygons;
    FillRule rule;
    std::function<bool(double, double)> inside;
  };
  const Case cases[] = {
      {"rectangle on fractional edges",
       {{{2.25, 1.5}, {17.75, 1.5}, {17.75, 19.3}, {2.25, 19.3}}},
       FillRule::NonZero,
       [](double x, double y) { return x >= 2.25 && x < 17.75 && y >= 1.5 && y < 19.3; }},
      {"L whose sides end inside rows",
       {{{1.5, 1.2}, {9.5, 1.2}, {9.5, 8.7}, {18.25, 8.7}, {18.25, 17.6}, {1.5, 17.6}}},
       FillRule::NonZero,
       [](double x, double y) {
         return x >= 1.5 && y >= 1.2 && y < 17.6 && (x < 9.5 || (x < 18.25 && y >= 8.7));
       }},
      {"steps on whole rows",
       {{{1.5, 2}, {9.5, 2}, {9.5, 9}, {18.25, 9}, {18.25, 17}, {1.5, 17}}},
       FillRule::NonZero,
       [](double x, double y) {
         return x >= 1.5 && y >= 2 && y < 17 && (x < 9.5 || (x < 18.25 && y >= 9));
       }},
      {"square with a square hole",
       {{{2, 2}, {18, 2}, {18, 18}, {2, 18}}, {{6.5, 6.5}, {13.5, 6.5}, {13.5, 13.5}, {6.5, 13.5}}},
       FillRule::EvenOdd,
       [](double x, double y) {
         bool outer = x >= 2 && x < 18 && y >= 2 && y < 18;
         bool hole = x >= 6.5 && x < 13.5 && y >= 6.5 && y < 13.5;
         return outer && !hole;
       }},
      {"slanted sides",
       {{{4, 2}, {12, 2}, {18, 18}, {1, 18}}},
       FillRule::NonZero,
       [](double x, double y) {
         double t = (y - 2) / 16;
         return y >= 2 && y < 18 && x >= 4 + (1 - 4) * t && x < 12 + (18 - 12) * t;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mask mask = rasterize(c.polygons, c.rule, {0, 0, 20, 20});
    float worst = 0;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) {
        bool in_area =
            x >= mask.area.x0 && x < mask.area.x1 && y >= mask.area.y0 && y < mask.area.y1;
        float value = in_area ? mask.coverage[size_t(y - mask.area.y0) * size_t(mask.area.width()) +
                                              size_t(x - mask.area.x0)] /
                                    255.0f
                              : 0.0f;
        worst = std::max(worst, std::abs(value - supersampled(x, y, c.inside)));
      }
    }
    EXPECT_LE(worst, 0.04f);
  }
}

TEST(VectorRender, PixelAlignedFillHitsExactlyItsPixelsTopRowFirst) {
  Fixture f;
  Scene scene(10, 10);
  scene.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({2, 3, 6, 7}));
  // Four whole-pixel axis-aligned sides that fold back on themselves enclose nothing.
  Path folded;
  folded.move_to(6, 0).line_to(9, 0).line_to(9, 3).line_to(9, 0).close();
  scene.fill(FillRule::NonZero, Color{0, 1, 0, 1}, folded);
  auto px = f.draw(scene);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      bool inside = x >= 2 && x < 6 && y >= 3 && y < 7;
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      expect_rgba(at(px, 10, x, y), inside ? Rgba{1, 0, 0, 1} : Rgba{0, 0, 0, 0}, 0, "fill");
    }
  }
}

TEST(VectorRender, AntiAliasedEdgesMatchAnalyticCoverage) {
  struct Case {
    const char* name;
    Path path;
    std::function<bool(double, double)> inside;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"fractional rectangle", rect_path({2.25, 3.5, 17.75, 11.2}),
       [](double x, double y) { return x >= 2.25 && x < 17.75 && y >= 3.5 && y < 11.2; }});
  cases.push_back({"circle", circle_path({16, 16}, 10.3),
                   [](double x, double y) { return std::hypot(x - 16, y - 16) <= 10.3; }});
  Path triangle;
  triangle.move_to(3, 28).line_to(16, 2.5).line_to(29, 28).close();
  cases.push_back({"triangle", triangle, [](double x, double y) {
                     // Inside the three half-planes of (3,28) (16,2.5) (29,28).
                     auto side = [](double ax, double ay, double bx, double by, double px,
                                    double py) {
                       return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
                     };
                     return side(3, 28, 16, 2.5, x, y) >= 0 && side(16, 2.5, 29, 28, x, y) >= 0 &&
                            side(29, 28, 3, 28, x, y) >= 0;
                   }});
  Fixture f;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(32, 32);
    scene.fill(FillRule::NonZero, kWhite, c.path);
    expect_coverage(f.draw(scene), 32, 32, c.inside, 0.04f);
  }
}

TEST(VectorRender, FillRulesResolveOverlapsAndHoles) {
  auto square = [](Path& p, double x0, double y0, double x1, double y1, bool clockwise) {
    if (clockwise) {
      p.move_to(x0, y0).line_to(x1, y0).line_to(x1, y1).line_to(x0, y1).close();
    } else {
      p.move_to(x0, y0).line_to(x0, y1).line_to(x1, y1).line_to(x1, y0).close();
    }
  };
  struct Case {
    const char* name;
    FillRule rule;
    bool inner_clockwise;
    float overlap_alpha;
  };
  const Case cases[] = {
      {"non-zero, same direction", FillRule::NonZero, true, 1.0f},
      {"non-zero, opposite direction", FillRule::NonZero, false, 0.0f},
      {"even-odd", FillRule::EvenOdd, true, 0.0f},
  };
  Fixture f;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path path;
    square(path, 0, 0, 12, 12, true);
    square(path, 4, 4, 8, 8, c.inner_clockwise);
    Scene scene(12, 12);
    scene.fill(c.rule, Color{0, 0, 1, 0.5f}, path);
    auto px = f.draw(scene);
    EXPECT_NEAR(at(px, 12, 6, 6).a, 0.5f * c.overlap_alpha, 0.01f);
    EXPECT_NEAR(at(px, 12, 1, 1).a, 0.5f, 0.01f);  // never doubled where pieces overlap
  }
}

TEST(VectorRender, StrokesFollowWidthCapsAndJoins) {
  Fixture f;
  struct Case {
    const char* name;
    Stroke style;
    std::function<bool(double, double)> inside;
  };
  Stroke butt{3, Join::Round, Cap::Butt, Cap::Butt, 4};
  Stroke round{3, Join::Round, Cap::Round, Cap::Round, 4};
  Stroke square_cap{3, Join::Round, Cap::Square, Cap::Square, 4};
  const Case cases[] = {
      {"butt", butt,
       [](double x, double y) { return x >= 6 && x <= 20 && std::abs(y - 8.5) <= 1.5; }},
      {"round", round,
       [](double x, double y) {
         double cx = std::clamp(x, 6.0, 20.0);
         return std::hypot(x - cx, y - 8.5) <= 1.5;
       }},
      {"square", square_cap,
       [](double x, double y) { return x >= 4.5 && x <= 21.5 && std::abs(y - 8.5) <= 1.5; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(26, 16);
    Path line;
    line.move_to(6, 8.5).line_to(20, 8.5);
    scene.stroke(c.style, kWhite, line);
    expect_coverage(f.draw(scene), 26, 16, c.inside, 0.04f);
  }

  // A right-angle corner (4,12) (12,12) (12,20), 6 wide: the miter fills the outer square,
  // a bevel half of it, a round join a quarter disc.
  auto legs = [](double x, double y) {
    return (x >= 4 && x <= 12 && y >= 9 && y <= 15) || (x >= 9 && x <= 15 && y >= 12 && y <= 20);
  };
  auto outer = [](double x, double y) { return x >= 12 && y <= 12 && x <= 15 && y >= 9; };
  struct JoinCase {
    const char* name;
    Join join;
    double limit;
    std::function<bool(double, double)> corner;
  };
  const JoinCase joins[] = {
      {"miter", Join::Miter, 4, outer},
      {"miter over its limit", Join::Miter, 1.2,
       [&](double x, double y) { return outer(x, y) && x - y <= 3; }},
      {"bevel", Join::Bevel, 4, [&](double x, double y) { return outer(x, y) && x - y <= 3; }},
      {"round", Join::Round, 4,
       [&](double x, double y) { return outer(x, y) && std::hypot(x - 12, y - 12) <= 3; }},
  };
  for (auto& j : joins) {
    SCOPED_TRACE(j.name);
    Scene scene(24, 24);
    Path corner;
    corner.move_to(4, 12).line_to(12, 12).line_to(12, 20);
    scene.stroke({6, j.join, Cap::Butt, Cap::Butt, j.limit}, kWhite, corner);
    expect_coverage(
        f.draw(scene), 24, 24, [&](double x, double y) { return legs(x, y) || j.corner(x, y); },
        0.04f);
  }
}

TEST(VectorRender, PremultipliedSourceOver) {
  Fixture f;
  Scene scene(4, 4);
  scene.fill(FillRule::NonZero, Color{0, 0, 1, 0.5f}, rect_path({0, 0, 4, 4}));
  scene.fill(FillRule::NonZero, Color{1, 0, 0, 0.5f}, rect_path({0, 0, 2, 4}));
  auto px = f.draw(scene);
  expect_rgba(at(px, 4, 0, 0), {0.5f, 0, 0.25f, 0.75f}, 0.01f, "red over blue");
  expect_rgba(at(px, 4, 3, 0), {0, 0, 0.5f, 0.5f}, 0.01f, "blue alone");
}

TEST(VectorRender, AlphaLayersCompositeAsGroups) {
  Fixture f;
  Scene scene(16, 8);
  scene.push_alpha_layer(0.5f);
  scene.push_alpha_layer(0.5f);
  scene.fill(FillRule::NonZero, kWhite, rect_path({0, 0, 8, 8}));
  scene.pop_layer();
  // Overlapping opaque fills in one layer: the overlap is no darker than the rest.
  scene.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({8, 0, 14, 8}));
  scene.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({10, 0, 16, 8}));
  scene.pop_layer();
  auto px = f.draw(scene);
  expect_rgba(at(px, 16, 3, 3), {0.25f, 0.25f, 0.25f, 0.25f}, 0.01f, "0.5 inside 0.5");
  expect_rgba(at(px, 16, 9, 3), {0.5f, 0, 0, 0.5f}, 0.01f, "one fill");
  expect_rgba(at(px, 16, 12, 3), {0.5f, 0, 0, 0.5f}, 0.01f, "two fills overlapping");

  // A layer of alpha 0 draws nothing; its content never leaks out after the pop.
  Scene hidden(4, 4);
  hidden.push_alpha_layer(0);
  hidden.fill(FillRule::NonZero, kWhite, rect_path({0, 0, 4, 4}));
  hidden.pop_layer();
  hidden.fill(FillRule::NonZero, Color{0, 1, 0, 1}, rect_path({0, 0, 1, 1}));
  auto hidden_px = f.draw(hidden);
  EXPECT_EQ(at(hidden_px, 4, 2, 2).a, 0.0f);
  EXPECT_EQ(at(hidden_px, 4, 0, 0).g, 1.0f);
}

TEST(VectorRender, ClipLayersNestAndCombineWithAlpha) {
  Fixture f;
  Scene scene(32, 32);
  scene.push_clip_layer(circle_path({16, 16}, 10.3));
  scene.push_clip_layer(rect_path({0, 0, 16.5, 32}));
  scene.fill(FillRule::NonZero, kWhite, rect_path({-5, -5, 40, 40}));
  scene.pop_layer();
  scene.pop_layer();
  scene.fill(FillRule::NonZero, kWhite, rect_path({30, 30, 32, 32}));  // unclipped again
  expect_coverage(
      f.draw(scene), 32, 32,
      [](double x, double y) {
        return (std::hypot(x - 16, y - 16) <= 10.3 && x < 16.5) || (x >= 30 && y >= 30);
      },
      0.04f);

  Scene faded(16, 16);
  faded.push_layer(0.5f, rect_path({4, 4, 12, 12}));
  faded.fill(FillRule::NonZero, kWhite, rect_path({0, 0, 16, 16}));
  faded.pop_layer();
  auto px = f.draw(faded);
  EXPECT_NEAR(at(px, 16, 8, 8).a, 0.5f, 0.01f);
  EXPECT_EQ(at(px, 16, 3, 8).a, 0.0f);
  EXPECT_EQ(at(px, 16, 12, 8).a, 0.0f);
}

TEST(VectorRender, DirtyRectanglesRedrawOnlyInsideAndKeepEveryOtherPixel) {
  Fixture f;
  const uint32_t w = 40, h = 30;
  auto first = [&] {
    Scene s(w, h);
    s.fill(FillRule::NonZero, Color{0.2f, 0.4f, 0.6f, 1}, rect_path({0, 0, 40, 30}));
    s.fill(FillRule::NonZero, Color{1, 0, 0, 1}, circle_path({20, 15}, 9.5));
    return s;
  }();
  auto second = [&] {
    Scene s(w, h);
    s.fill(FillRule::NonZero, Color{0.1f, 0.1f, 0.1f, 0.5f}, rect_path({0, 0, 40, 30}));
    s.push_alpha_layer(0.5f);
    s.fill(FillRule::NonZero, Color{0, 1, 0, 1}, circle_path({12, 12}, 8.2));
    s.pop_layer();
    return s;
  }();
  auto target = f.target(w, h);
  f.render(first, target);
  auto before = f.bytes(target);
  std::vector<DirtyRect> rects = {{3, 4, 13, 9}, {20, 10, 40, 30}, {5, 20, 6, 21}};
  f.render(second, target, RenderDirty{rects});
  auto after = f.bytes(target);
  auto reference = f.target(w, h);
  f.render(second, reference);
  auto expected = f.bytes(reference);
  size_t inside = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      bool dirty = std::any_of(rects.begin(), rects.end(), [&](const DirtyRect& r) {
        return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
      });
      size_t i = (size_t(y) * w + x) * 4;
      for (int c = 0; c < 4; ++c) {
        if (dirty) {
          ASSERT_EQ(after[i + c], expected[i + c]) << "redrawn pixel " << x << ", " << y;
        } else {
          ASSERT_EQ(after[i + c], before[i + c]) << "kept pixel " << x << ", " << y;
        }
      }
      inside += dirty;
    }
  }
  EXPECT_EQ(inside, 50u + 400u + 1u);

  // No rectangles: nothing changes.
  f.render(first, target, RenderDirty{});
  EXPECT_EQ(f.bytes(target), after);
}

// An opaque first rectangle over everything the render touches replaces the clear; anything it
// leaves out is still cleared, in every dirty rectangle.
TEST(VectorRender, AnOpaqueFirstRectangleStandsInForTheClearOnlyWhereItCoversAll) {
  const Color kRed{1, 0, 0, 1};
  const Rgba kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kRedPixel{1, 0, 0, 1}, kClear{0, 0, 0, 0};
  struct Case {
    const char* name;
    RenderMode mode;
    Rect fill;
    std::vector<std::pair<std::array<int, 2>, Rgba>> expected;
    size_t draws;
  };
  const Case cases[] = {
      {"whole, covered", RenderWhole{kRed}, {-1, 0, 8, 9}, {{{0, 0}, kBlue}, {{7, 7}, kBlue}}, 1},
      {"whole, a column short",
       RenderWhole{kRed},
       {0, 0, 7, 8},
       {{{6, 0}, kBlue}, {{7, 0}, kRedPixel}},
       1},
      {"dirty, all covered",
       RenderDirty{{{0, 0, 2, 2}, {6, 6, 8, 8}}},
       {0, 0, 8, 8},
       {{{1, 1}, kBlue}, {{7, 7}, kBlue}, {{4, 4}, kGreen}},
       2},
      {"dirty, second uncovered",
       RenderDirty{{{0, 0, 4, 4}, {4, 4, 8, 8}}},
       {0, 0, 4, 4},
       {{{3, 3}, kBlue}, {{4, 4}, kClear}, {{7, 7}, kClear}, {{5, 2}, kGreen}},
       4},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto target = f.target(8, 8);
    Scene green(8, 8);
    green.fill(FillRule::NonZero, Color{0, 1, 0, 1}, rect_path({0, 0, 8, 8}));
    f.render(green, target);
    Scene scene(8, 8);
    scene.fill(FillRule::NonZero, Color{0, 0, 1, 1}, rect_path(c.fill));
    f.render(scene, target, c.mode);
    EXPECT_EQ(f.renderer->last_stats().draws, c.draws) << c.name;
    auto px = Fixture::floats(f.bytes(target));
    for (auto& [where, rgba] : c.expected)
      expect_rgba(at(px, 8, where[0], where[1]), rgba, 0, c.name);
  }
}

TEST(VectorRender, OverExistingContentKeepsWhatIsUnderneath) {
  Fixture f;
  auto target = f.target(4, 4);
  Scene base(4, 4);
  base.fill(FillRule::NonZero, Color{0, 0, 1, 1}, rect_path({0, 0, 4, 4}));
  f.render(base, target, RenderWhole{Color{1, 1, 1, 1}});
  Scene top(4, 4);
  top.fill(FillRule::NonZero, Color{1, 0, 0, 0.5f}, rect_path({0, 0, 2, 4}));
  f.render(top, target, RenderOver{});
  auto px = Fixture::floats(f.bytes(target));
  expect_rgba(at(px, 4, 0, 0), {0.5f, 0, 0.5f, 1}, 0.01f, "over");
  expect_rgba(at(px, 4, 3, 0), {0, 0, 1, 1}, 0, "kept");
}

TEST(VectorRender, RendersOnlyTheGivenSizeOfALargerTarget) {
  Fixture f;
  auto target = f.target(8, 8);
  Scene fill_all(8, 8);
  fill_all.fill(FillRule::NonZero, Color{0, 1, 0, 1}, rect_path({-10, -10, 20, 20}));
  f.render(fill_all, target);
  Scene small(5, 3);
  small.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({-10, -10, 20, 20}));
  f.render(small, target);
  auto px = Fixture::floats(f.bytes(target));
  expect_rgba(at(px, 8, 4, 2), {1, 0, 0, 1}, 0, "inside");
  expect_rgba(at(px, 8, 5, 2), {0, 1, 0, 1}, 0, "right of the size");
  expect_rgba(at(px, 8, 4, 3), {0, 1, 0, 1}, 0, "below the size");
}

std::shared_ptr<const Image> quadrants() {
  // Top-left red, top-right green, bottom-left blue, bottom-right white.
  auto image = std::make_shared<Image>();
  image->id = 7;
  image->width = 2;
  image->height = 2;
  image->pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  return image;
}

TEST(VectorRender, ImagesSampleUprightWithSubRectanglesAndBilinearFiltering) {
  Fixture f;
  // Scaled 4x: each texel covers 4 x 4 pixels; texel centres land on pixels 1.5 and 5.5.
  Scene scene(8, 8);
  scene.fill(FillRule::NonZero, ImageBrush{quadrants()}, rect_path({0, 0, 2, 2}), Affine{});
  scene.set_transform(Affine::scale(4, 4));
  Scene scaled(8, 8);
  scaled.set_transform(Affine::scale(4, 4));
  scaled.fill(FillRule::NonZero, ImageBrush{quadrants()}, rect_path({0, 0, 2, 2}));
  auto px = f.draw(scaled);
  expect_rgba(at(px, 8, 0, 0), {1, 0, 0, 1}, 0.01f, "top left");
  expect_rgba(at(px, 8, 7, 0), {0, 1, 0, 1}, 0.01f, "top right");
  expect_rgba(at(px, 8, 0, 7), {0, 0, 1, 1}, 0.01f, "bottom left");
  expect_rgba(at(px, 8, 7, 7), {1, 1, 1, 1}, 0.01f, "bottom right");
  // Pixel 3's centre (3.5) is 0.5 texel past texel 0's centre (in texels 0.875 vs 0.5):
  // bilinear gives 3/8 of the neighbour's colour... red to green at 0.375.
  expect_rgba(at(px, 8, 3, 0), {0.625f, 0.375f, 0, 1}, 0.01f, "bilinear");

  // A sub-rectangle holding only the right column, stretched over the whole target, never
  // bleeds in the left column.
  Scene sub(8, 8);
  ImageBrush right{quadrants(), Rect{1, 0, 2, 2}};
  sub.fill(FillRule::NonZero, right, rect_path({0, 0, 8, 8}),
           Affine::translate(-8, 0) * Affine::scale(8, 4));
  auto sub_px = f.draw(sub);
  expect_rgba(at(sub_px, 8, 0, 0), {0, 1, 0, 1}, 0.01f, "sub top");
  expect_rgba(at(sub_px, 8, 7, 7), {1, 1, 1, 1}, 0.01f, "sub bottom");
}

// Quads of different kinds that touch no common pixel share draws across each other; where they
// overlap, the later one stays on top.
TEST(VectorRender, QuadsApartShareDrawsAndOverlappingOnesKeepTheirOrder) {
  Fixture f;
  const ImageBrush red_texel{quadrants(), Rect{0, 0, 1, 1}};
  const Color kHalfBlue{0, 0, 1, 0.5f};
  Scene apart(64, 8);
  for (int i = 0; i < 8; ++i) {
    double x = 8.0 * i;
    if (i % 2 == 0) {
      apart.fill(FillRule::NonZero, red_texel, rect_path({x, 0, x + 8, 8}));
    } else {
      apart.fill(FillRule::NonZero, kHalfBlue, rect_path({x + 0.5, 0.5, x + 7.5, 7.5}));
    }
  }
  f.draw(apart);
  EXPECT_EQ(f.renderer->last_stats().draws, 2u);

  // Image, then half-transparent blue over its right half, then the image again over that.
  Scene stacked(16, 8);
  stacked.fill(FillRule::NonZero, red_texel, rect_path({0, 0, 8, 8}));
  stacked.fill(FillRule::NonZero, kHalfBlue, rect_path({4.5, 0.5, 12.5, 7.5}));
  stacked.fill(FillRule::NonZero, red_texel, rect_path({10, 0, 16, 8}));
  auto px = f.draw(stacked);
  expect_rgba(at(px, 16, 6, 4), {0.5f, 0, 0.5f, 1}, 0.01f, "blue over the first image");
  expect_rgba(at(px, 16, 11, 4), {1, 0, 0, 1}, 0.01f, "second image over the blue");
  expect_rgba(at(px, 16, 9, 4), {0, 0, 0.5f, 0.5f}, 0.01f, "blue alone");
}

// Quads under a later opaque rectangle are cut to what still shows or not drawn at all; the
// pixels are those of the scene drawn in full.
TEST(VectorRender, QuadsUnderALaterOpaqueOneAreCutOrLeftOut) {
  Fixture f;
  auto scene_of = [](bool covered) {
    Scene s(40, 40);
    s.fill(FillRule::NonZero, Color{0, 0, 1, 1}, circle_path({12, 10}, 9));
    s.fill(FillRule::NonZero, Color{0, 1, 0, 0.5f}, rect_path({22, 22, 38, 38}));
    if (covered) {
      s.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({0, 0, 40, 12}));
      s.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({20, 20, 40, 40}));
    }
    return s;
  };
  auto plain = f.draw(scene_of(false));
  const size_t plain_instances = f.renderer->last_stats().instances;
  auto covered = f.draw(scene_of(true));
  EXPECT_EQ(f.renderer->last_stats().instances, plain_instances + 1);  // the green one left out
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      if (y < 12 || (x >= 20 && y >= 20)) {
        expect_rgba(at(covered, 40, x, y), {1, 0, 0, 1}, 0, "under the cover");
      } else {
        Rgba a = at(covered, 40, x, y), b = at(plain, 40, x, y);
        ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a);
      }
    }
  }
}

TEST(VectorRender, ExternalTexturesAreFoundByKey) {
  Fixture f;
  auto source = f.target(4, 4);
  Scene content(4, 4);
  content.fill(FillRule::NonZero, Color{1, 0, 0, 1}, rect_path({0, 0, 4, 2}));
  content.fill(FillRule::NonZero, Color{0, 0, 1, 1}, rect_path({0, 2, 4, 4}));
  f.render(content, source);

  const uint64_t key = (uint64_t{1} << 63) | 42;
  Scene scene(8, 8);
  scene.fill(FillRule::NonZero, ImageBrush{ExternalTexture{key}}, rect_path({0, 0, 8, 8}),
             Affine::scale(2, 2));
  scene.fill(FillRule::NonZero, ImageBrush{ExternalTexture{key + 1}}, rect_path({0, 0, 8, 8}));
  auto target = f.target(8, 8);
  f.render(scene, target, RenderWhole{}, {{key, source.create_view()}});
  auto px = Fixture::floats(f.bytes(target));
  expect_rgba(at(px, 8, 4, 1), {1, 0, 0, 1}, 0.01f, "upper half red");
  expect_rgba(at(px, 8, 4, 6), {0, 0, 1, 1}, 0.01f, "lower half blue");
  EXPECT_EQ(f.renderer->last_stats().textures_missing, 1u);
}

TEST(VectorRender, BlurredRoundedRectangleFallsOffLikeAGaussian) {
  Fixture f;
  Scene scene(64, 32);
  scene.draw_blurred_rounded_rect({12, 8, 52, 24}, Color{0, 0, 0, 1}, 4, 2);
  auto px = f.draw(scene);
  EXPECT_NEAR(at(px, 64, 32, 16).a, 1.0f, 0.02f);  // deep inside
  // Across the left edge (x = 12, deviation 2) the value follows the normal distribution:
  // pixel centres 9.5, 11.5 and 12.5 lie 1.25, 0.25 and -0.25 deviations outside.
  EXPECT_NEAR(at(px, 64, 9, 16).a, 0.106f, 0.02f);
  EXPECT_NEAR(at(px, 64, 11, 16).a, 0.401f, 0.02f);
  EXPECT_NEAR(at(px, 64, 12, 16).a, 0.599f, 0.02f);
  EXPECT_EQ(at(px, 64, 2, 16).a, 0.0f);
  EXPECT_NEAR(at(px, 64, 11, 16).a, at(px, 64, 52, 16).a, 0.01f);  // symmetric
}

// Repeated small shapes and shadows are rasterised once and drawn from the atlas: a copy moved by
// whole pixels looks the same and costs no coverage, a later render none at all, while a
// sub-pixel move or another size gets coverage of its own.
TEST(VectorRender, RepeatedShapesAndShadowsReuseTheirCoverage) {
  Fixture f;
  auto scene_of = [](std::initializer_list<std::pair<double, double>> at) {
    Scene scene(128, 48);
    for (auto [x, y] : at) {
      scene.draw_blurred_rounded_rect({x, y + 2, x + 20, y + 22}, Color{0, 0, 0, 0.5f}, 5, 2);
      scene.fill(FillRule::NonZero, Color{0, 0.5f, 1, 1},
                 rounded_rect_path({x, y, x + 20, y + 20}, {5, 5, 5, 5}));
    }
    return scene;
  };
  Scene once = scene_of({{8, 8}});
  auto t = f.target(128, 48);
  f.render(once, t);
  const size_t one_shape = f.renderer->last_stats().mask_pixels;
  EXPECT_GT(one_shape, 0u);

  Scene twice = scene_of({{8, 8}, {60, 12}});
  f.render(twice, t);
  EXPECT_EQ(f.renderer->last_stats().mask_pixels, 0u);
  auto px = Fixture::floats(f.bytes(t));
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      Rgba a = at(px, 128, x + 2, y + 2), b = at(px, 128, x + 54, y + 6);
      ASSERT_EQ(a.a, b.a) << "pixel (" << x << ", " << y << ")";
      ASSERT_EQ(a.b, b.b) << "pixel (" << x << ", " << y << ")";
    }
  }

  f.render(scene_of({{8.5, 8}}), t);
  EXPECT_GT(f.renderer->last_stats().mask_pixels, 0u);
  EXPECT_NE(at(Fixture::floats(f.bytes(t)), 128, 8, 18).a, at(px, 128, 8, 18).a);
}

// A box's shadows, fill and border seen again are drawn as one quad of their pixels composited
// once, matching the pixels of their quads blended one by one (within the rounding of the
// blending steps): translucent or opaque, moved by a fraction of a pixel, inside a rounded clip
// and through dirty rectangles. Shapes that are not whole in the atlas (a large squeezed shadow)
// keep their own quads, and so do shapes across a clip's soft edge.
TEST(VectorRender, ShapesSeenAgainInARowAreDrawnAsOneQuadWithTheSamePixels) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> draw;
    size_t fewer;  // quads fewer the second time
    bool clipped = false;
  };
  auto box = [](double x, double y, Color fill, Color border) {
    return [=](Scene& s) {
      s.draw_blurred_rounded_rect({x - 2, y + 1, x + 28, y + 31}, Color{0, 0, 0.2f, 0.4f}, 8, 1.5);
      s.draw_blurred_rounded_rect({x, y + 3, x + 26, y + 29}, Color{0.3f, 0, 0, 0.3f}, 6, 3);
      s.fill(FillRule::NonZero, fill, rounded_rect_path({x, y, x + 26, y + 26}, {6, 6, 6, 6}));
      s.stroke(Stroke{1}, border,
               rounded_rect_path({x + 0.5, y + 0.5, x + 25.5, y + 25.5}, {5.5, 5.5, 5.5, 5.5}));
    };
  };
  const Color kFill{0.2f, 0.6f, 0.9f, 1}, kHalf{0.9f, 0.4f, 0.1f, 0.5f}, kBorder{0, 0, 0, 0.4f};
  const Case cases[] = {
      {"opaque fill", box(10, 10, kFill, kBorder), 3},
      {"translucent fill, fractional place", box(20.4, 13.7, kHalf, kBorder), 3},
      {"inside a rounded clip", box(60, 8, kFill, {0.1f, 0.9f, 0.1f, 1}), 3, true},
      // Clipping each quad differs from clipping their composite where the clip is partial.
      {"across a rounded clip's edge", box(30, 8, kFill, kBorder), 0, true},
      {"beside a large shadow",
       [&](Scene& s) {
         s.draw_blurred_rounded_rect({4, 4, 190, 40}, Color{0, 0, 0, 0.5f}, 6, 2);
         s.fill(FillRule::NonZero, kHalf, rounded_rect_path({10, 10, 36, 36}, {6, 6, 6, 6}));
         s.fill(FillRule::NonZero, kFill, rounded_rect_path({20, 14, 40, 30}, {4, 4, 4, 4}));
       },
       1},
  };
  const uint32_t w = 200, h = 50;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto scene = [&] {
      Scene s(w, h);
      s.fill(FillRule::NonZero, Color{0.9f, 0.85f, 0.7f, 1},
             rect_path({0, 0, double(w), double(h)}));
      if (c.clipped) s.push_clip_layer(rounded_rect_path({36, 0, 200, 46}, {9, 9, 9, 9}));
      c.draw(s);
      return s;
    }();
    auto first = f.target(w, h);
    f.render(scene, first);
    const size_t quads_first = f.renderer->last_stats().instances;
    auto again = f.target(w, h);
    f.render(scene, again);
    EXPECT_EQ(f.renderer->last_stats().instances + c.fewer, quads_first);
    const auto expected = f.bytes(first);
    // Compares the pixels inside `rects` (everywhere when none).
    auto compare = [&](const gpu::Texture& t, const std::vector<DirtyRect>& rects,
                       const char* how) {
      auto actual = f.bytes(t);
      int worst = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          bool inside = rects.empty() || std::any_of(rects.begin(), rects.end(), [&](auto& r) {
                          return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
                        });
          for (size_t i = (size_t(y) * w + x) * 4; inside && i < (size_t(y) * w + x + 1) * 4; ++i) {
            worst = std::max(worst, std::abs(int(actual[i]) - int(expected[i])));
          }
        }
      }
      EXPECT_LE(worst, 2) << how;
    };
    compare(again, {}, "whole");
    Scene black(w, h);
    black.fill(FillRule::NonZero, Color{0, 0, 0, 1}, rect_path({0, 0, double(w), double(h)}));
    f.render(black, again);
    const std::vector<DirtyRect> rects{{0, 0, 25, 50}, {33, 17, 60, 21}, {38, 30, 39, 50}};
    f.render(scene, again, RenderDirty{rects});
    compare(again, rects, "dirty rectangles");
  }
}

// Large shadows, fills and borders are kept squeezed and drawn in pieces (corners, stretched
// edges, a plain middle). The same scene turned by a full circle, which is no pure move, is
// computed pixel by pixel; the two must agree everywhere, also under a rounded clip and when
// dirty rectangles cut through the pieces.
TEST(VectorRender, LargeShapesAndShadowsDrawnInPiecesMatchThePerPixelResult) {
  const double turn = 2 * 3.14159265358979323846;
  const Affine full_turn{std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn), 0, 0};
  const Color kInk{0.1f, 0.3f, 0.8f, 0.9f};
  struct Case {
    const char* name;
    std::function<void(Scene&)> draw;
    bool clipped;
    bool squeezed = true;  // kept in far fewer mask pixels than it covers (checked unclipped)
  };
  const Case cases[] = {
      {"soft shadow, fractional edges",
       [](Scene& s) {
         s.draw_blurred_rounded_rect({20.3, 30.6, 260.3, 170.6}, Color{0, 0, 0, 0.6f}, 12, 8);
       },
       false},
      {"close shadow of a wide bar",
       [](Scene& s) {
         s.draw_blurred_rounded_rect({10, 10, 290, 40}, Color{0.2f, 0, 0.4f, 1}, 4, 1.5);
       },
       true},
      {"shadow too soft to cut",
       [](Scene& s) {
         s.draw_blurred_rounded_rect({100, 60, 200, 140}, Color{0, 0, 0, 1}, 40, 20);
       },
       false, false},
      {"rounded fill, fractional edges",
       [&](Scene& s) {
         s.fill(FillRule::NonZero, kInk,
                rounded_rect_path({15.25, 20.5, 270.75, 180.25}, {18, 18, 6, 30}));
       },
       false},
      {"rounded border",
       [&](Scene& s) {
         s.stroke(Stroke{3}, kInk, rounded_rect_path({30.5, 25, 250.5, 175}, {12, 12, 12, 12}));
       },
       true},
  };
  const uint32_t w = 300, h = 200;
  Fixture f;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene_of = [&](const Affine& transform) {
      Scene s(w, h);
      s.fill(FillRule::NonZero, Color{1, 1, 1, 1}, rect_path({0, 0, double(w), double(h)}));
      if (c.clipped) s.push_clip_layer(rounded_rect_path({40, 5, 220, 150}, {40, 40, 40, 40}));
      s.set_transform(transform);
      c.draw(s);
      return s;
    };
    auto reference = f.target(w, h);
    f.render(scene_of(full_turn), reference);
    auto expected = f.bytes(reference);
    auto pieces = f.target(w, h);
    f.render(scene_of({}), pieces);
    const size_t mask_pixels = f.renderer->last_stats().mask_pixels;
    auto compare = [&](const std::vector<uint8_t>& actual, const char* how) {
      int worst = 0;
      for (size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::abs(int(actual[i]) - int(expected[i])));
      }
      EXPECT_LE(worst, 2) << how;
    };
    compare(f.bytes(pieces), "whole");
    if (c.squeezed && !c.clipped) {
      EXPECT_LT(mask_pixels, size_t(w) * h / 3);
    }
    // Dirty rectangles through the pieces, over a fresh reference.
    f.render(scene_of(full_turn), pieces);
    f.render(scene_of({}), pieces,
             RenderDirty{{{0, 0, 300, 50}, {57, 60, 140, 200}, {250, 33, 251, 199}}});
    compare(f.bytes(pieces), "dirty rectangles");
  }
}

// Roboto Regular, compiled into the engine, so the test needs no installed font.
std::shared_ptr<const std::vector<uint8_t>> builtin_font() {
  std::span<const uint8_t> bytes = engine_render::builtin_face_bytes(0);
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

uint32_t glyph_index(const std::vector<uint8_t>& font, char32_t c) {
  FT_Library library;
  FT_Init_FreeType(&library);
  FT_Face face;
  uint32_t index = 0;
  if (FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &face) == 0) {
    index = FT_Get_Char_Index(face, c);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return index;
}

// A run of plain glyphs seen again is drawn as one quad of combined coverage, with the pixels of
// its glyphs drawn one by one; translucent text whose glyphs overlap stays glyph by glyph.
TEST(VectorRender, RunsSeenAgainAreDrawnWholeWithTheSamePixels) {
  auto font = builtin_font();
  ASSERT_FALSE(font->empty());
  Fixture f;
  auto scene_of = [&](Color color, double advance) {
    Scene scene(96, 40);
    GlyphRun run;
    run.font = {font, 1, 0};
    run.size = 20;
    run.color = color;
    double x = 6.3;
    for (char32_t c : std::u32string(U"Wave")) {
      run.glyphs.push_back({glyph_index(*font, c), x, 28});
      x += advance;
    }
    scene.draw_glyphs(std::move(run));
    return scene;
  };
  struct Case {
    const char* name;
    Color color;
    double advance;  // 8 pixels packs the glyphs so tightly that they overlap
    bool whole;
  };
  const Case cases[] = {{"opaque", {0.9f, 0.2f, 0.1f, 1}, 16, true},
                        {"opaque, overlapping", {0.9f, 0.2f, 0.1f, 1}, 8, true},
                        {"translucent", {0.9f, 0.2f, 0.1f, 0.6f}, 16, true},
                        {"translucent, overlapping", {0.9f, 0.2f, 0.1f, 0.6f}, 8, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = f.bytes([&] {
      auto t = f.target(96, 40);
      f.render(scene_of(c.color, c.advance), t);
      return t;
    }());
    EXPECT_EQ(f.renderer->last_stats().instances, 4u);
    auto t = f.target(96, 40);
    f.render(scene_of(c.color, c.advance), t);
    EXPECT_EQ(f.renderer->last_stats().instances, c.whole ? 1u : 4u);
    auto again = f.bytes(t);
    int worst = 0;
    for (size_t i = 0; i < again.size(); ++i) {
      worst = std::max(worst, std::abs(int(again[i]) - int(first[i])));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(VectorRender, GlyphRunsComeFromTheAtlasAndFollowSkewAndTransform) {
  auto font = builtin_font();
  ASSERT_FALSE(font->empty());
  Fixture f;
  GlyphRun run;
  run.font = {font, 1, 0};
  run.size = 20;
  run.color = kWhite;
  run.glyphs = {{glyph_index(*font, U'H'), 10, 30}};
  auto ink = [](const std::vector<Rgba>& px, uint32_t w, uint32_t h) {
    double sum = 0;
    int top_min = 1 << 30, left_min = 1 << 30, right_max = -1, bottom_max = -1;
    int top_row_left = 1 << 30;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        float a = at(px, w, int(x), int(y)).a;
        sum += a;
        if (a > 0.5f) {
          top_min = std::min(top_min, int(y));
          bottom_max = std::max(bottom_max, int(y));
          left_min = std::min(left_min, int(x));
          right_max = std::max(right_max, int(x));
        }
      }
    }
    for (uint32_t x = 0; x < w; ++x) {
      if (at(px, w, int(x), top_min).a > 0.5f) top_row_left = std::min(top_row_left, int(x));
    }
    struct Ink {
      double sum;
      int top, bottom, left, right, top_row_left;
    };
    return Ink{sum, top_min, bottom_max, left_min, right_max, top_row_left};
  };

  Scene upright(48, 40);
  upright.draw_glyphs(run);
  auto plain = ink(f.draw(upright), 48, 40);
  // An H of a 20 px face: about 14.2 px tall, standing on the baseline at y = 30.
  EXPECT_EQ(plain.bottom, 29);
  EXPECT_NEAR(plain.top, 30 - 15, 1);
  EXPECT_NEAR(plain.left, 10 + 2, 1);
  EXPECT_GT(plain.sum, 40);
  EXPECT_EQ(f.renderer->last_stats().glyphs_skipped, 0u);

  // The slant leans the top to the right by about tan(20 deg) x 14.2 = 5.2 px.
  GlyphRun slanted = run;
  slanted.skew_deg = 20;
  Scene skewed(48, 40);
  skewed.draw_glyphs(slanted);
  auto leaning = ink(f.draw(skewed), 48, 40);
  EXPECT_NEAR(leaning.top_row_left - plain.top_row_left, 5, 1);
  EXPECT_EQ(leaning.bottom, 29);
  EXPECT_NEAR(leaning.sum, plain.sum, plain.sum * 0.03);

  // Rotated a quarter turn, the glyph is filled from its outline with the same ink.
  Scene turned(48, 48);
  turned.set_transform(Affine{0, 1, -1, 0, 24, 4});
  GlyphRun at_origin = run;
  at_origin.glyphs = {{run.glyphs[0].id, 0, 0}};
  turned.draw_glyphs(at_origin);
  auto rotated = ink(f.draw(turned), 48, 48);
  EXPECT_NEAR(rotated.sum, plain.sum, plain.sum * 0.03);
  EXPECT_NEAR(rotated.right - rotated.left + 1, plain.bottom - plain.top + 1, 1);

  // A font that isn't one is skipped and counted, never a crash.
  GlyphRun broken = run;
  broken.font = {std::make_shared<const std::vector<uint8_t>>(16, uint8_t{7}), 2, 0};
  Scene bad(8, 8);
  bad.draw_glyphs(broken);
  f.draw(bad);
  EXPECT_EQ(f.renderer->last_stats().glyphs_skipped, 1u);
}

}  // namespace
