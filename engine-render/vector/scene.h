// A scene for the vector renderer: the ordered operations of one frame (fills, strokes, layers,
// blurred rounded rectangles, glyph runs), each taken with the scene's current transform.
// Colours are straight RGBA from 0 to 1; the renderer premultiplies them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine-render/vector/path.h"
#include "engine-render/vector/raster.h"

namespace engine_render::vector {

struct Color {
  float r = 0, g = 0, b = 0, a = 0;
  static Color rgba8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
  }
};

// Pixels already premultiplied, 8-bit RGBA, rows top first. `id` names the pixels: equal ids
// mean equal pixels, so the renderer uploads each id once.
struct Image {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A texture someone else renders, found by key in the registry given to each render.
struct ExternalTexture {
  uint64_t key = 0;
};

struct ImageBrush {
  std::variant<std::shared_ptr<const Image>, ExternalTexture> source;
  // The texels used, in texel coordinates; none means the whole image. Bilinear sampling never
  // reads outside it.
  std::optional<Rect> source_rect;
  float alpha = 1;
};

using Brush = std::variant<Color, ImageBrush>;

// Font bytes shared with the text engine; `id` identifies the bytes for caching.
struct Font {
  std::shared_ptr<const std::vector<uint8_t>> data;
  uint64_t id = 0;
  uint32_t index = 0;
};

struct Glyph {
  uint32_t id = 0;
  double x = 0, y = 0;  // the glyph's origin on the baseline
};

struct GlyphRun {
  Font font;
  float size = 16;  // pixels per em
  // A synthetic slant of `skew_deg` degrees maps (x, y) to (x - tan(skew) y, y) about the origin.
  float skew_deg = 0;
  // Variation coordinates, normalised, in 2.14 fixed point.
  std::vector<int16_t> normalized_coords;
  Color color;
  std::vector<Glyph> glyphs;
};

struct FillOp {
  Affine transform;
  FillRule rule = FillRule::NonZero;
  Brush brush;
  Affine brush_transform;  // image texel space into the path's space
  Path path;
};

struct StrokeOp {
  Affine transform;
  Stroke style;
  Brush brush;
  Affine brush_transform;
  Path path;
};

struct PushLayerOp {
  Affine transform;
  float alpha = 1;
  std::optional<Path> clip;
};

struct PopLayerOp {};

struct BlurredRoundedRectOp {
  Affine transform;
  Rect rect;
  Color color;
  double radius = 0;
  double std_dev = 0;
};

struct GlyphRunOp {
  Affine transform;
  GlyphRun run;
};

using SceneOp =
    std::variant<FillOp, StrokeOp, PushLayerOp, PopLayerOp, BlurredRoundedRectOp, GlyphRunOp>;

class Scene {
 public:
  Scene(uint32_t width, uint32_t height) : width_(width), height_(height) {}

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  void set_transform(const Affine& transform) { transform_ = transform; }
  const Affine& transform() const { return transform_; }

  void fill(FillRule rule, Brush brush, Path path, const Affine& brush_transform = {});
  void stroke(const Stroke& style, Brush brush, Path path, const Affine& brush_transform = {});
  // Content up to the matching pop is clipped to `clip` (when given) and composited as one
  // group at `alpha`.
  void push_layer(float alpha, std::optional<Path> clip);
  void push_clip_layer(Path clip) { push_layer(1, std::move(clip)); }
  void push_alpha_layer(float alpha) { push_layer(alpha, std::nullopt); }
  // A pop without an open layer is ignored; layers left open close at the end of the scene.
  void pop_layer();
  void draw_blurred_rounded_rect(const Rect& rect, Color color, double radius, double std_dev);
  void draw_glyphs(GlyphRun run);

  const std::vector<SceneOp>& ops() const { return ops_; }
  size_t open_layers() const { return depth_; }

 private:
  uint32_t width_;
  uint32_t height_;
  Affine transform_;
  size_t depth_ = 0;
  std::vector<SceneOp> ops_;
};

}  // namespace engine_render::vector
