// The glyph cache: FreeType rasterises glyphs into shelves of 8-bit coverage pages, and colour
// glyphs (layered or bitmap emoji) into premultiplied RGBA pages, that the renderer mirrors into
// atlas textures; outlines serve plain glyphs drawn under rotation or shear.
#pragma once

#include <array>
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
  int page = 0;  // in the colour pages when `color`
  int atlas_x = 0;
  int atlas_y = 0;
  bool color = false;
  std::vector<uint8_t>
      coverage;  // rows top first, kept to combine with clip masks; none for colour
};

struct GlyphPage {
  explicit GlyphPage(int bpp = 1)
      : bytes_per_pixel(bpp), pixels(size_t(kGlyphPageSize) * kGlyphPageSize * size_t(bpp)) {}
  int bytes_per_pixel;
  std::vector<uint8_t> pixels;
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
  // The glyph's outline in pixels at `size`, y down, about its origin, before any skew; none
  // for colour glyphs, which are drawn from their bitmaps.
  std::optional<Path> outline(const GlyphRun& run, uint32_t glyph);
  // Why the last glyph that could not be rasterised failed.
  const std::string& last_error() const { return last_error_; }

  // Coverage of a shape drawn before, kept in the atlas beside the glyphs under the caller's exact
  // description of it (relative to a whole-pixel anchor, so the shape is found again wherever it
  // is moved by whole pixels). `left` and `top` place the bitmap from the anchor, y down.
  //
  // A large shape is kept squeezed: one column (`split_x`) of its bitmap stands for itself and
  // `repeat_x` equal columns after it, and likewise one row, so the bitmap is drawn as up to nine
  // pieces (corners as they are, edges and middle stretched). Each piece is known to be empty,
  // fully covered or mixed; only mixed pieces read the atlas.
  enum class Piece : uint8_t { Empty, Solid, Mixed };
  struct Shape {
    GlyphBitmap bitmap;
    bool refused = false;            // too large to keep: drawn in full every time
    int split_x = -1, repeat_x = 0;  // no split: the bitmap is one piece
    int split_y = -1, repeat_y = 0;
    std::array<Piece, 9> pieces{};  // rows of three: before, at and after the splits
  };
  const Shape* shape(const std::string& key) const;
  // Stores a shape's coverage (squeezed when `split_x` or `split_y` is set), placing it in the
  // atlas unless no piece is mixed; null when it fits no page.
  const Shape* add_shape(std::string key, GlyphBitmap bitmap, int split_x = -1, int repeat_x = 0,
                         int split_y = -1, int repeat_y = 0);
  // Stores premultiplied RGBA pixels (`bitmap`'s size, rows top first) in the colour pages as a
  // shape of one mixed piece whose bitmap is `color`; null when they fit no page.
  const Shape* add_sprite(std::string key, GlyphBitmap bitmap, const std::vector<uint8_t>& rgba);
  // Keeps a shape already placed (one found under another key) under `key` as well.
  const Shape& keep_shape(std::string key, Shape shape);

  // Forgets everything when the pages outgrow their budget; call between renders only.
  void trim(size_t max_pages);
  std::vector<GlyphPage>& pages() { return pages_; }
  std::vector<GlyphPage>& color_pages() { return color_pages_; }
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
    uint32_t foreground;  // the run's colour, for layered glyphs that paint in it
    int bin;
    auto operator<=>(const Key&) const = default;
  };
  Face* face(const GlyphRun& run);
  bool place(GlyphBitmap& bitmap, const std::vector<uint8_t>& pixels);
  std::optional<GlyphBitmap> render(Face& face, const GlyphRun& run, uint32_t glyph, int bin);
  const GlyphBitmap* fail(std::string why);

  struct Library;
  std::unique_ptr<Library> library_;
  std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<Face>> faces_;
  std::map<Key, std::optional<GlyphBitmap>> glyphs_;
  std::unordered_map<std::string, Shape> shapes_;
  std::vector<GlyphPage> pages_;
  std::vector<GlyphPage> color_pages_;
  uint64_t generation_ = 0;
  std::string last_error_;
};

}  // namespace engine_render::vector
