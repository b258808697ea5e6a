// The glyph cache: FreeType rasterises glyphs into shelves of 8-bit coverage pages that the
// renderer mirrors into atlas textures; outlines serve glyphs drawn under rotation or shear.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine-render/vector/scene.h"

namespace engine_render::vector {

constexpr int kGlyphPageSize = 1024;
constexpr int kSubpixelBins = 4;

struct GlyphBitmap {
  int left = 0;  // from the pen position to the bitmap's left column
  int top = 0;   // from the baseline up to the bitmap's top row
  int width = 0;
  int height = 0;
  int page = 0;
  int atlas_x = 0;
  int atlas_y = 0;
  std::vector<uint8_t> coverage;  // rows top first, kept to combine with clip masks
};

struct GlyphPage {
  std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(kGlyphPageSize) * kGlyphPageSize);
  int shelf_y = 0;
  int shelf_height = 0;
  int cursor_x = 0;
  int dirty_y0 = kGlyphPageSize;  // rows changed since the renderer last uploaded
  int dirty_y1 = 0;
};

class GlyphCache {
 public:
  GlyphCache();
  ~GlyphCache();
  GlyphCache(const GlyphCache&) = delete;
  GlyphCache& operator=(const GlyphCache&) = delete;

  // The glyph rasterised at `size` pixels with its pen offset by bin / kSubpixelBins pixels to
  // the right; null when the font or glyph can't be rasterised. Empty glyphs have no pixels.
  const GlyphBitmap* rasterize(const GlyphRun& run, uint32_t glyph, int bin);
  // The glyph's outline in pixels at `size`, y down, about its origin, before any skew.
  std::optional<Path> outline(const GlyphRun& run, uint32_t glyph);

  // Coverage of a shape drawn before, kept in the atlas beside the glyphs under the caller's exact
  // description of it (relative to a whole-pixel anchor, so the shape is found again wherever it
  // is moved by whole pixels). `left` and `top` place the bitmap from the anchor, y down.
  struct Shape {
    GlyphBitmap bitmap;
    bool solid = false;  // every pixel fully covered: drawn without the atlas, never placed
  };
  const Shape* shape(const std::string& key) const;
  // Stores a shape's coverage, placing it in the atlas unless it is empty or solid; null when it
  // fits no page.
  const Shape* add_shape(std::string key, GlyphBitmap bitmap);
  // Keeps a shape already placed (one found under another key) under `key` as well.
  const Shape& keep_shape(std::string key, Shape shape);

  // Forgets everything when the pages outgrow their budget; call between renders only.
  void trim(size_t max_pages);
  std::vector<GlyphPage>& pages() { return pages_; }
  // Bumped when `trim` dropped the pages, so mirrored textures must be rebuilt.
  uint64_t generation() const { return generation_; }

 private:
  struct Face;
  struct Key {
    uint64_t font;
    uint32_t index;
    uint32_t glyph;
    int32_t size;
    uint32_t skew;
    uint64_t coords;
    int bin;
    auto operator<=>(const Key&) const = default;
  };
  Face* face(const GlyphRun& run);
  bool place(GlyphBitmap& bitmap);

  struct Library;
  std::unique_ptr<Library> library_;
  std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<Face>> faces_;
  std::map<Key, std::optional<GlyphBitmap>> glyphs_;
  std::unordered_map<std::string, Shape> shapes_;
  std::vector<GlyphPage> pages_;
  uint64_t generation_ = 0;
};

}  // namespace engine_render::vector
