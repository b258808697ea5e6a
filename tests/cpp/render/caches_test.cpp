// The image-texture and geometry caches, image placement for each fit, the painter's walk
// rules seen in the scene it builds, and the text-field display mapping and hit tests.
#include <gtest/gtest.h>

#include <cmath>

#include "engine-core/src/log.h"
#include "tests/cpp/render/painter_fixture.h"

namespace engine_render::testing {
namespace {

using engine_core::Color;
using engine_core::NodeId;

// ---- Geometry cache ----

std::vector<vector::Point> corners_of(const vector::Path& path) {
  std::vector<vector::Point> out;
  for (const auto& e : path.elements) {
    if (auto* m = std::get_if<vector::MoveTo>(&e)) out.push_back(m->p);
    if (auto* l = std::get_if<vector::LineTo>(&e)) out.push_back(l->p);
  }
  return out;
}

TEST(GeometryCache, ReusesAPathUntilItsParametersChange) {
  GeometryCache cache;
  NodeId a{1, 1}, b{2, 1};
  cache.rounded_rect_fill(a, 10, 10, 2);
  cache.rounded_rect_fill(a, 10, 10, 2);
  cache.rounded_rect_border(a, 10, 10, 1, 1);
  EXPECT_EQ(cache.builds(), 2u);
  cache.rounded_rect_fill(a, 10, 12, 2);
  cache.rounded_rect_fill(b, 10, 12, 2);
  EXPECT_EQ(cache.builds(), 4u);
  EXPECT_EQ(cache.fill_count(), 2u);
  engine_core::Tree tree;
  cache.prune(tree);
  EXPECT_EQ(cache.fill_count(), 0u);
  EXPECT_EQ(cache.border_count(), 0u);
}

TEST(GeometryCache, RadiiAreClampedAndBordersInset) {
  struct Case {
    const char* name;
    RectPathParams params;
    vector::Rect bounds;
    bool square;  // no curves: every corner is square
  };
  const Case cases[] = {
      {"radius above half the box",
       {RectPathShape::Fill, 10, 4, {9, 0, 0, 0}, 0},
       {0, 0, 10, 4},
       false},
      {"negative radius counts as its size",
       {RectPathShape::Fill, 10, 10, {-3, 0, 0, 0}, 0},
       {0, 0, 10, 10},
       false},
      {"zero size", {RectPathShape::Fill, 0, 0, {5, 0, 0, 0}, 0}, {0, 0, 0, 0}, true},
      {"inset past the per-corner radii",
       {RectPathShape::BorderPerCorner, 10, 10, {1, 1, 1, 1}, 2},
       {2, 2, 8, 8},
       true},
      {"reversed box is ordered",
       {RectPathShape::Fill, -6, 4, {0, 0, 0, 0}, 0},
       {-6, 0, 0, 4},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vector::Path path = build_rect_path(c.params);
    vector::Rect box = vector::transform_bounds({}, c.bounds);
    bool curves = false;
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const auto& e : path.elements) {
      auto take = [&](vector::Point p) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
      };
      std::visit(
          [&](const auto& el) {
            using T = std::decay_t<decltype(el)>;
            if constexpr (std::is_same_v<T, vector::CubicTo> || std::is_same_v<T, vector::QuadTo>) {
              curves = true;
              take(el.p);
            } else if constexpr (!std::is_same_v<T, vector::ClosePath>) {
              take(el.p);
            }
          },
          e);
    }
    EXPECT_EQ(x0, box.x0);
    EXPECT_EQ(y0, box.y0);
    EXPECT_EQ(x1, box.x1);
    EXPECT_EQ(y1, box.y1);
    EXPECT_EQ(curves, !c.square);
    if (c.params.radii[0] == 9) {
      // Clamped to 2: straight edges run from x 2 to x 8 along the top.
      bool top_edge = false;
      for (vector::Point p : corners_of(path)) top_edge |= p.y == 0 && (p.x == 2 || p.x == 8);
      EXPECT_TRUE(top_edge);
    }
  }
}

// ---- Image placement ----

TEST(ImagePlacement, EachFitPlacesTheTexelsItShould) {
  using engine_core::ContentFit;
  auto cover = place_image(400, 100, ContentFit::Cover, 100, 100);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->x0, 150);
  EXPECT_EQ(cover->x1, 250);
  EXPECT_EQ(cover->y0, 0);
  EXPECT_EQ(cover->y1, 100);
  EXPECT_EQ(cover->scale_x, 1);

  auto tall = place_image(10, 40, ContentFit::Cover, 20, 20);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->y0, 15);
  EXPECT_EQ(tall->y1, 25);
  EXPECT_EQ(tall->scale_y, 2);

  auto contain = place_image(40, 10, ContentFit::Contain, 20, 20);
  ASSERT_TRUE(contain);
  EXPECT_EQ(contain->scale_x, 0.5);
  EXPECT_EQ(contain->offset_x, 0);
  EXPECT_EQ(contain->offset_y, 7.5);

  auto fill = place_image(4, 2, ContentFit::Fill, 20, 20);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->scale_x, 5);
  EXPECT_EQ(fill->scale_y, 10);

  // A one-texel image in a thin box keeps its crop inside the image.
  auto thin = place_image(1, 1, ContentFit::Cover, 0.001, 50);
  ASSERT_TRUE(thin);
  EXPECT_EQ(thin->x0, 0);
  EXPECT_EQ(thin->x1, 1);

  EXPECT_FALSE(place_image(8193, 10, ContentFit::Fill, 20, 20));
  EXPECT_FALSE(place_image(0, 10, ContentFit::Fill, 20, 20));
  for (ContentFit fit : {ContentFit::Cover, ContentFit::Contain, ContentFit::Fill}) {
    EXPECT_FALSE(place_image(10, 10, fit, 0, 20));
    EXPECT_FALSE(place_image(10, 10, fit, 20, 0));
  }
}

// ---- The painter's walk, seen in the scene ----

struct Counts {
  std::size_t fills = 0, strokes = 0, layers = 0, pops = 0, glyphs = 0, shadows = 0;
  std::vector<uint64_t> external_keys;
};

Counts count(const vector::Scene& scene) {
  Counts c;
  for (const vector::SceneOp& op : scene.ops()) {
    if (auto* f = std::get_if<vector::FillOp>(&op)) {
      ++c.fills;
      if (auto* image = std::get_if<vector::ImageBrush>(&f->brush)) {
        if (auto* ext = std::get_if<vector::ExternalTexture>(&image->source)) {
          c.external_keys.push_back(ext->key);
        }
      }
    }
    c.strokes += std::holds_alternative<vector::StrokeOp>(op);
    c.layers += std::holds_alternative<vector::PushLayerOp>(op);
    c.pops += std::holds_alternative<vector::PopLayerOp>(op);
    c.glyphs += std::holds_alternative<vector::GlyphRunOp>(op);
    c.shadows += std::holds_alternative<vector::BlurredRoundedRectOp>(op);
  }
  return c;
}

const Color kRed{1, 0, 0, 1};

TEST(ScenePainter, DamageCullsNodesAndClippedSubtreesThatMissEveryRectangle) {
  PainterWindow w(100, 100);
  w.add(engine_core::BoxKind{}, placed(0, 0, 10, 10), filled(kRed));
  w.add(engine_core::BoxKind{}, placed(50, 50, 10, 10), filled(kRed));
  engine_core::PaintProperties clip = filled(kRed);
  clip.clip_children = true;
  NodeId clipper = w.add(engine_core::BoxKind{}, placed(80, 0, 10, 10), clip);
  w.add(clipper, engine_core::BoxKind{}, placed(0, 0, 5, 5), filled(kRed));
  // An unclipped parent that misses the damage still has its children walked.
  NodeId open = w.add(engine_core::BoxKind{}, placed(0, 80, 10, 10), filled(kRed));
  w.add(open, engine_core::BoxKind{}, placed(50, 0, 5, 5), filled(kRed));

  EXPECT_EQ(count(w.paint()).fills, 6u);
  Counts damaged = count(w.paint(std::vector<engine_core::Rect>{{52, 52, 53, 53}}));
  EXPECT_EQ(damaged.fills, 1u);
  Counts child = count(w.paint(std::vector<engine_core::Rect>{{52, 82, 53, 83}}));
  EXPECT_EQ(child.fills, 1u);
  // Touching the painted rectangle's edge counts (2-pixel margin around the box).
  EXPECT_EQ(count(w.paint(std::vector<engine_core::Rect>{{12, 0, 13, 1}})).fills, 1u);
  EXPECT_EQ(count(w.paint(std::vector<engine_core::Rect>{{12.5, 0, 13, 1}})).fills, 0u);
}

TEST(ScenePainter, NodesOutsideAClippingParentAreNotEnteredButTouchingOnesAre) {
  struct Probe : Visitor {
    std::vector<NodeId> entered;
    bool enter(const WalkContext& c) override {
      entered.push_back(c.id);
      return true;
    }
    void leave(const WalkContext&) override {}
  };
  PainterWindow w(100, 100);
  engine_core::PaintProperties clip = plain_paint();
  clip.clip_children = true;
  NodeId parent = w.add(engine_core::BoxKind{}, placed(10, 10, 20, 20), clip);
  NodeId touching = w.add(parent, engine_core::BoxKind{}, placed(20, 0, 5, 5), plain_paint());
  NodeId outside = w.add(parent, engine_core::BoxKind{}, placed(21, 0, 5, 5), plain_paint());
  engine_core::PaintProperties hidden = plain_paint();
  NodeId invisible = w.add(parent, engine_core::BoxKind{}, placed(0, 0, 5, 5), hidden);
  w.node(invisible).visible = false;
  w.paint();
  Probe probe;
  visit(w.tree, w.root, engine_core::Affine::identity(), {0, 0, 100, 100}, std::nullopt, 0, 1,
        probe);
  auto has = [&](NodeId id) {
    return std::find(probe.entered.begin(), probe.entered.end(), id) != probe.entered.end();
  };
  EXPECT_TRUE(has(touching));
  EXPECT_FALSE(has(outside));
  EXPECT_FALSE(has(invisible));
}

TEST(ScenePainter, ShaderOutputsReplaceOrUnderlayTheNode) {
  PainterWindow w(100, 100);
  engine_core::PaintProperties p = filled(kRed);
  p.stroke_color.edit().set(kRed);
  p.stroke_width.edit().set(2);
  p.opacity.set(0.5);
  NodeId effect = w.add(engine_core::BoxKind{}, placed(0, 0, 40, 40), p);
  w.add(effect, engine_core::BoxKind{}, placed(0, 0, 10, 10), filled(kRed));
  w.ready[effect] = {20, 20, true};
  Counts c = count(w.paint());
  ASSERT_EQ(c.external_keys.size(), 1u);
  EXPECT_EQ(c.external_keys[0], effect.key() | (uint64_t{1} << 63));
  EXPECT_EQ(c.fills, 1u);  // the texture alone: no background, child or border
  EXPECT_EQ(c.strokes, 0u);
  EXPECT_EQ(c.layers, c.pops);

  w.ready[effect] = {20, 20, false};
  c = count(w.paint());
  EXPECT_EQ(c.fills, 3u);  // texture, then background and child on top
  EXPECT_EQ(c.strokes, 1u);
  EXPECT_EQ(c.layers, c.pops);
}

TEST(ScenePainter, LeaveWithoutEnterIsAnInternalError) {
  PainterWindow w(10, 10);
  vector::Scene scene(10, 10);
  ScenePainter painter(w.tree, w.ready, scene, w.fonts, w.text, w.geometry, std::nullopt,
                       std::nullopt);
  WalkContext ctx{w.root, *w.tree.get(w.root), {}, 10, 10, {}, {}, 1, std::nullopt, 0};
  try {
    painter.leave(ctx);
    FAIL() << "no error";
  } catch (const engine_core::InternalError& e) {
    EXPECT_STREQ(e.what(), "every node left was entered");
  }
}

// ---- Text fields ----

TEST(FieldDisplay, FoldsSubstitutionAndOffsetsMapBothWays) {
  TextRenderer text;
  auto field = engine_core::TextFieldState::make("abcdef", kMonospaceFamily, 400, 16);
  field.folded_ranges = {{2, 4}};
  FieldDisplay d = field_display(field, true);
  EXPECT_EQ(d.text, "ab\u22EFef");
  EXPECT_EQ(field_display_offset(field, d, 3), 5u);  // inside the fold: after the mark
  EXPECT_EQ(field_display_offset(field, d, 2), 2u);
  EXPECT_EQ(field_display_offset(field, d, 5), 6u);
  TextSize cell = text.monospace_cell_size(kMonospaceFamily, 16);
  TextDrawParams params{{0, 0, 0, 1}, 0, 0, 500};
  const engine_core::NodeId node{1, 1};  // one kept layout serves the fields below in turn
  // Either half of the mark puts the caret at the fold's start.
  EXPECT_EQ(hit_test_position(text, field, params, node, cell.width * 2.3, 5), 2u);
  EXPECT_EQ(hit_test_position(text, field, params, node, cell.width * 2.8, 5), 2u);
  EXPECT_EQ(hit_test_position(text, field, params, node, cell.width * 4.9, 5), 6u);

  // Descending ranges: only the first applies. Ranges off character boundaries are ignored.
  field.folded_ranges = {{4, 5}, {1, 2}};
  EXPECT_EQ(field_display(field, true).text, "abcd\u22EFf");
  auto accented = engine_core::TextFieldState::make("a\u00E9b", kMonospaceFamily, 400, 16);
  accented.folded_ranges = {{2, 3}};
  EXPECT_EQ(field_display(accented, true).text, "a\u00E9b");

  auto secret = engine_core::TextFieldState::make("a b", kMonospaceFamily, 400, 16);
  secret.obscured = true;
  secret.show_whitespace = true;
  FieldDisplay s = field_display(secret, true);
  EXPECT_EQ(s.text, "\u2022\u2022\u2022");
  EXPECT_EQ(field_display_offset(secret, s, 2), 6u);
  EXPECT_EQ(hit_test_position(text, secret, params, node, cell.width * 2.1, 5), 2u);

  auto tabs = engine_core::TextFieldState::make("\tx", kMonospaceFamily, 400, 16);
  tabs.show_whitespace = true;
  FieldDisplay t = field_display(tabs, true);
  EXPECT_EQ(t.text, "\u2192x");
  EXPECT_EQ(field_display_offset(tabs, t, 1), 3u);
  EXPECT_EQ(hit_test_position(text, tabs, params, node, cell.width * 1.1, 5), 1u);

  auto composing = engine_core::TextFieldState::make("ab", kMonospaceFamily, 400, 16);
  composing.caret = 1;
  composing.preedit = "xy";
  composing.folded_ranges = {{0, 1}};
  FieldDisplay c = field_display(composing, true);
  EXPECT_TRUE(c.composing);
  EXPECT_EQ(c.text, "axyb");  // no folding while composing
}

TEST(FieldDrawing, SelectionCaretPreeditAndPlaceholderPaintInTheirColours) {
  PainterWindow w(200, 40);
  auto field = engine_core::TextFieldState::make("abc", kMonospaceFamily, 400, 16);
  field.text_color.set({1, 0, 0, 1});
  field.anchor = 0;
  field.caret = 2;
  NodeId id = w.add(field, placed(0, 0, 200, 40), plain_paint());
  w.tree.focused = id;
  auto colours = [&] {
    std::vector<vector::Color> out;
    vector::Scene scene = w.paint();
    for (const vector::SceneOp& op : scene.ops()) {
      if (auto* f = std::get_if<vector::FillOp>(&op)) {
        if (auto* c = std::get_if<vector::Color>(&f->brush)) out.push_back(*c);
      }
    }
    return out;
  };
  // Selection at 0.3 of the text colour's alpha, then the caret in the text colour.
  std::vector<vector::Color> fills = colours();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_FLOAT_EQ(fills[0].a, 0.3f);
  EXPECT_FLOAT_EQ(fills[1].a, 1.0f);

  auto& f = kind_get<engine_core::TextFieldState>(w.node(id).kind);
  f.anchor.reset();
  f.preedit = "zz";
  fills = colours();
  ASSERT_EQ(fills.size(), 2u);  // the underline and the caret
  w.tree.focused.reset();
  EXPECT_EQ(colours().size(), 1u);  // the underline only
}

TEST(FieldDrawing, AMultiLineFieldDrawsOnlyTheLinesInItsBoxAndNearTheDamage) {
  // 200 lines of 10 x 1.35 = 13.5 px, scrolled down 30 lines, in a 100 px box at y 20.
  PainterWindow w(200, 200);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "row " + std::to_string(i) + "\n";
  auto field = engine_core::TextFieldState::make(lines, kMonospaceFamily, 400, 10);
  field.multiline = true;
  field.scroll_y = 30 * 13.5;
  NodeId id = w.add(field, placed(0, 20, 200, 100), plain_paint());
  auto glyph_runs = [&](std::optional<std::vector<engine_core::Rect>> damage) {
    std::size_t runs = 0;
    vector::Scene scene = w.paint(std::move(damage));
    for (const vector::SceneOp& op : scene.ops()) {
      runs += std::holds_alternative<vector::GlyphRunOp>(op) ? 1 : 0;
    }
    return runs;
  };
  // Lines 30 to 37 meet the box; one run each.
  EXPECT_EQ(glyph_runs(std::nullopt), 8u);
  // Damage across line 33 (window y 60.5 to 74): it and the lines within reach of it.
  EXPECT_EQ(glyph_runs(std::vector<engine_core::Rect>{{0, 62, 200, 70}}), 3u);
  EXPECT_LE(w.text.field_layout(id).paragraphs.layouts_built(), 8u);
}

TEST(TerminalHit, PointsAreClampedIntoTheGrid) {
  TextRenderer text;
  auto term = engine_core::TerminalState::make(10, 4, kMonospaceFamily, 16);
  TextSize cell = text.monospace_cell_size(kMonospaceFamily, 16);
  using Cell = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(terminal_hit_cell(text, term, -5, -5), Cell(0, 0));
  EXPECT_EQ(terminal_hit_cell(text, term, 1e9, 1e9), Cell(3, 9));
  EXPECT_EQ(terminal_hit_cell(text, term, cell.width * 2.5, cell.height * 1.5), Cell(1, 2));
  EXPECT_EQ(terminal_hit_cell(text, term, std::nan(""), 1), Cell(0, 0));
  auto empty = engine_core::TerminalState::make(0, 0, kMonospaceFamily, 16);
  EXPECT_EQ(terminal_hit_cell(text, empty, 50, 50), Cell(0, 0));
}

TEST(TerminalDrawing, BlankRunsDrawNoTextAndInverseDefaultsGetOpaqueBlackText) {
  PainterWindow w(200, 40);
  auto term = engine_core::TerminalState::make(4, 1, kMonospaceFamily, 16);
  term.palette.background = {0, 0, 0, 0};
  term.cells[0].underline = true;  // an underlined blank: no underline
  term.cells[2].ch = U'x';
  term.cells[2].inverse = true;
  w.add(term, placed(0, 0, 200, 40), plain_paint());
  std::vector<vector::Color> glyph_colours;
  std::size_t fills = 0;
  vector::Scene scene = w.paint();
  for (const vector::SceneOp& op : scene.ops()) {
    if (auto* g = std::get_if<vector::GlyphRunOp>(&op)) glyph_colours.push_back(g->run.color);
    fills += std::holds_alternative<vector::FillOp>(op);
  }
  ASSERT_EQ(glyph_colours.size(), 1u);
  EXPECT_EQ(glyph_colours[0].a, 1.0f);
  EXPECT_EQ(glyph_colours[0].r, 0.0f);
  EXPECT_EQ(fills, 1u);  // the inverse cell's background (the foreground colour)
}

// ---- Image textures (GPU) ----

TEST(ImageTextureCache, UploadsOncePerBufferReusesSameSizeAndReleasesRemovedNodes) {
  Gpu gpu;
  PainterWindow w(10, 10);
  auto small = engine_core::ImageData::make(std::vector<uint8_t>(16, 255), 2, 2);
  NodeId id = w.add(engine_core::ImageState{small, engine_core::ContentFit::Fill},
                    placed(0, 0, 4, 4), plain_paint());
  ImageTextureCache cache;
  cache.sync(w.tree, gpu.device, gpu.queue);
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_EQ(cache.uploads(), 1u);
  auto first = cache.external().at(id.key()).state();

  auto& state = kind_get<engine_core::ImageState>(w.node(id).kind);
  state.image = engine_core::ImageData::make(std::vector<uint8_t>(16, 0), 2, 2);
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_EQ(cache.uploads(), 2u);
  EXPECT_EQ(cache.external().at(id.key()).state(), first);
  auto inputs = cache.inputs().get(id);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->second, state.image->id);

  state.image = engine_core::ImageData::make(std::vector<uint8_t>(36, 0), 3, 3);
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_NE(cache.external().at(id.key()).state(), first);

  // Too large: nothing uploaded, the older texture stays registered.
  auto huge = engine_core::ImageData::make({}, 8193, 1);
  state.image = huge;
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_EQ(cache.uploads(), 3u);
  EXPECT_EQ(cache.texture_count(), 1u);

  w.tree.destroy(id);
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_EQ(cache.texture_count(), 0u);
  EXPECT_TRUE(cache.external().empty());
  EXPECT_FALSE(cache.inputs().get(id));

  // One image node gone and another come between two syncs: only the gone one is released.
  NodeId gone = w.add(engine_core::ImageState{small, engine_core::ContentFit::Fill},
                      placed(0, 0, 4, 4), plain_paint());
  cache.sync(w.tree, gpu.device, gpu.queue);
  NodeId come = w.add(engine_core::ImageState{small, engine_core::ContentFit::Fill},
                      placed(0, 0, 4, 4), plain_paint());
  w.tree.destroy(gone);
  cache.sync(w.tree, gpu.device, gpu.queue);
  EXPECT_EQ(cache.texture_count(), 1u);
  EXPECT_FALSE(cache.external().contains(gone.key()));
  EXPECT_TRUE(cache.external().contains(come.key()));
  EXPECT_TRUE(gpu.errors.empty());
}

TEST(ImageTextureCache, PixelsArePremultiplied) {
  engine_core::ImageData data;
  data.width = 1;
  data.height = 1;
  data.pixels = {255, 128, 0, 128};
  EXPECT_EQ(premultiplied_rgba(data), (std::vector<uint8_t>{128, 64, 0, 128}));
  data.pixels = {255};  // short data reads as transparent
  EXPECT_EQ(premultiplied_rgba(data), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace engine_render::testing
