// FreeType behind the glyph cache: faces opened from shared bytes, sized and varied per run,
// outlines slanted and shifted by the sub-pixel bin before rendering to 8-bit coverage; colour
// glyphs rendered by FreeType to premultiplied BGRA (layers in the run's colour where a layer
// asks for it), bitmap strikes scaled to the run's size.
#include "engine-render/vector/glyphs.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace engine_render::vector {

struct GlyphCache::Library {
  FT_Library handle = nullptr;
  Library() {
    if (FT_Init_FreeType(&handle) != 0) handle = nullptr;
  }
  ~Library() {
    if (handle) FT_Done_FreeType(handle);
  }
};

struct GlyphCache::Face {
  std::shared_ptr<const std::vector<uint8_t>> data;  // FreeType reads it for the face's life
  FT_Face handle = nullptr;
  bool color = false;    // has colour glyphs
  bool layered = false;  // colour glyphs from layered outlines, which may paint in the text colour
  ~Face() {
    if (handle) FT_Done_Face(handle);
  }
};

namespace {

constexpr int kPadding = 1;
constexpr size_t kMaxShapes = 8192;

int32_t size_26_6(float size) {
  float value = std::round(size * 64.0f);
  if (!(value > 0)) return 0;
  return static_cast<int32_t>(std::min(value, 65535.0f * 64.0f));
}

uint64_t coords_key(const std::vector<int16_t>& coords) {
  uint64_t hash = 1469598103934665603ull;
  for (int16_t c : coords) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  return hash ^ coords.size();
}

void set_coords(FT_Face face, const GlyphRun& run) {
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return;
  std::vector<FT_Fixed> coords;
  for (int16_t c : run.normalized_coords) coords.push_back(FT_Fixed{c} * 4);  // 2.14 to 16.16
  FT_Set_Var_Blend_Coordinates(face, static_cast<FT_UInt>(coords.size()),
                               coords.empty() ? nullptr : coords.data());
}

bool prepare(FT_Face face, const GlyphRun& run, uint32_t glyph) {
  int32_t size = size_26_6(run.size);
  if (size == 0 || FT_Set_Char_Size(face, 0, size, 72, 72) != 0) return false;
  set_coords(face, run);
  FT_Set_Transform(face, nullptr, nullptr);
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE;
}

double shear_of(float skew_deg) {
  return std::clamp(std::tan(double(skew_deg) * 3.14159265358979323846 / 180.0), -64.0, 64.0);
}

uint32_t rgb_key(const Color& c) {
  auto channel = [](float v) {
    return uint32_t(std::clamp(v == v ? v : 0.0f, 0.0f, 1.0f) * 255.0f + 0.5f);
  };
  return channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b) | 1u << 24;
}

// Sizes the face for a colour glyph: scalable faces at the run's size; bitmap faces at the
// nearest strike at or above it (else the largest), returning the factor that scales the strike
// to the run's size.
std::optional<double> size_color_face(FT_Face face, const GlyphRun& run) {
  if (FT_IS_SCALABLE(face)) {
    int32_t size = size_26_6(run.size);
    if (size == 0 || FT_Set_Char_Size(face, 0, size, 72, 72) != 0) return std::nullopt;
    set_coords(face, run);
    return 1.0;
  }
  if (face->num_fixed_sizes <= 0 || !(run.size > 0) || !std::isfinite(run.size)) {
    return std::nullopt;
  }
  int best = 0;
  auto ppem = [&](int i) { return double(face->available_sizes[i].y_ppem) / 64.0; };
  for (int i = 1; i < face->num_fixed_sizes; ++i) {
    bool fits = ppem(i) >= run.size, best_fits = ppem(best) >= run.size;
    if ((fits && (!best_fits || ppem(i) < ppem(best))) ||
        (!fits && !best_fits && ppem(i) > ppem(best))) {
      best = i;
    }
  }
  if (FT_Select_Size(face, best) != 0 || !(ppem(best) > 0)) return std::nullopt;
  return run.size / ppem(best);
}

// Premultiplied BGRA rows into premultiplied RGBA, each target pixel the area average of the
// source pixels it covers.
std::vector<uint8_t> resample_bgra(const FT_Bitmap& source, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
  const double sx = double(source.width) / width, sy = double(source.rows) / height;
  for (int y = 0; y < height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double sum[4] = {0, 0, 0, 0}, area = 0;
      for (int v = int(y0); v < std::min(int(std::ceil(y1)), int(source.rows)); ++v) {
        double wy = std::min(y1, v + 1.0) - std::max(y0, double(v));
        for (int u = int(x0); u < std::min(int(std::ceil(x1)), int(source.width)); ++u) {
          double w = wy * (std::min(x1, u + 1.0) - std::max(x0, double(u)));
          const uint8_t* p = source.buffer + std::ptrdiff_t(v) * source.pitch + u * 4;
          sum[0] += w * p[2];
          sum[1] += w * p[1];
          sum[2] += w * p[0];
          sum[3] += w * p[3];
          area += w;
        }
      }
      uint8_t* q = out.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      for (int i = 0; i < 4; ++i)
        q[i] = area > 0 ? uint8_t(std::min(sum[i] / area + 0.5, 255.0)) : 0;
    }
  }
  return out;
}

}  // namespace

GlyphCache::GlyphCache() : library_(std::make_unique<Library>()) {}
GlyphCache::~GlyphCache() {
  faces_.clear();
  library_.reset();
}

GlyphCache::Face* GlyphCache::face(const GlyphRun& run) {
  if (!library_->handle || !run.font.data || run.font.data->empty()) return nullptr;
  auto key = std::make_pair(run.font.id, run.font.index);
  auto found = faces_.find(key);
  if (found != faces_.end()) return found->second.get();
  auto face = std::make_unique<Face>();
  face->data = run.font.data;
  if (FT_New_Memory_Face(library_->handle, face->data->data(),
                         static_cast<FT_Long>(face->data->size()),
                         static_cast<FT_Long>(run.font.index), &face->handle) != 0) {
    face->handle = nullptr;
  } else {
    face->color = FT_HAS_COLOR(face->handle);
    face->layered = face->color && FT_IS_SCALABLE(face->handle);
  }
  return (faces_[key] = std::move(face)).get();
}

bool GlyphCache::place(GlyphBitmap& bitmap, const std::vector<uint8_t>& pixels) {
  auto& pages = bitmap.color ? color_pages_ : pages_;
  const int bpp = bitmap.color ? 4 : 1;
  int w = bitmap.width + kPadding, h = bitmap.height + kPadding;
  if (w > kGlyphPageSize || h > kGlyphPageSize) return false;
  auto fits = [&](GlyphPage& page) {
    if (page.cursor_x + w > kGlyphPageSize) {
      page.shelf_y += page.shelf_height;
      page.shelf_height = 0;
      page.cursor_x = 0;
    }
    return page.shelf_y + h <= kGlyphPageSize;
  };
  if (pages.empty() || !fits(pages.back())) {
    pages.emplace_back(bpp);
    if (!fits(pages.back())) return false;
  }
  auto& page = pages.back();
  bitmap.page = static_cast<int>(pages.size() - 1);
  bitmap.atlas_x = page.cursor_x;
  bitmap.atlas_y = page.shelf_y;
  page.cursor_x += w;
  page.shelf_height = std::max(page.shelf_height, h);
  for (int row = 0; row < bitmap.height; ++row) {
    std::memcpy(page.pixels.data() +
                    (size_t(bitmap.atlas_y + row) * kGlyphPageSize + size_t(bitmap.atlas_x)) * bpp,
                pixels.data() + size_t(row) * size_t(bitmap.width) * bpp,
                size_t(bitmap.width) * bpp);
  }
  page.dirty_y0 = std::min(page.dirty_y0, bitmap.atlas_y);
  page.dirty_y1 = std::max(page.dirty_y1, bitmap.atlas_y + bitmap.height);
  return true;
}

const GlyphBitmap* GlyphCache::fail(std::string why) {
  last_error_ = std::move(why);
  return nullptr;
}

const GlyphBitmap* GlyphCache::rasterize(const GlyphRun& run, uint32_t glyph, int bin) {
  Face* entry = face(run);
  Key key{run.font.id,
          run.font.index,
          glyph,
          size_26_6(run.size),
          std::bit_cast<uint32_t>(run.skew_deg),
          coords_key(run.normalized_coords),
          entry && entry->layered ? rgb_key(run.color) : 0,
          bin};
  auto found = glyphs_.find(key);
  if (found != glyphs_.end()) {
    return found->second ? &*found->second : nullptr;
  }
  auto& slot = glyphs_[key];
  if (!entry || !entry->handle) return fail("a font could not be opened");
  slot = render(*entry, run, glyph, bin);
  return slot ? &*slot : nullptr;
}

std::optional<GlyphBitmap> GlyphCache::render(Face& entry, const GlyphRun& run, uint32_t glyph,
                                              int bin) {
  FT_Face face = entry.handle;
  const std::string name = "glyph " + std::to_string(glyph);
  auto failed = [&](std::string why) {
    fail(std::move(why));
    return std::nullopt;
  };
  double scale = 1;
  if (entry.color) {
    auto sized = size_color_face(face, run);
    if (!sized) return failed(name + ": no size of its colour font fits");
    scale = *sized;
    FT_Matrix matrix{0x10000, static_cast<FT_Fixed>(shear_of(run.skew_deg) * 65536.0), 0, 0x10000};
    FT_Vector delta{bin * 64 / kSubpixelBins, 0};
    FT_Set_Transform(face, &matrix, &delta);
    if (entry.layered) {
      uint32_t rgb = rgb_key(run.color);
      FT_Palette_Set_Foreground_Color(
          face, FT_Color{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255});
    }
    FT_Error error = FT_Load_Glyph(face, glyph, FT_LOAD_COLOR | FT_LOAD_NO_HINTING);
    FT_Set_Transform(face, nullptr, nullptr);
    if (error != 0) return failed(name + " could not be loaded from its colour font");
  } else {
    if (!prepare(face, run, glyph)) return failed(name + " has no outline");
    FT_Outline* outline = &face->glyph->outline;
    if (run.skew_deg != 0) {
      // FreeType's y grows upwards, so the slant's x offset follows +y there.
      FT_Matrix matrix{0x10000, static_cast<FT_Fixed>(shear_of(run.skew_deg) * 65536.0), 0,
                       0x10000};
      FT_Outline_Transform(outline, &matrix);
    }
    FT_Outline_Translate(outline, bin * 64 / kSubpixelBins, 0);
  }
  FT_GlyphSlot shape = face->glyph;
  if (shape->format != FT_GLYPH_FORMAT_BITMAP &&
      FT_Render_Glyph(shape, FT_RENDER_MODE_NORMAL) != 0) {
    return failed(name + " could not be rendered");
  }
  const FT_Bitmap& source = shape->bitmap;
  GlyphBitmap bitmap;
  bitmap.color = source.pixel_mode == FT_PIXEL_MODE_BGRA;
  bitmap.left = static_cast<int>(std::lround(shape->bitmap_left * scale));
  bitmap.top = static_cast<int>(std::lround(shape->bitmap_top * scale));
  bitmap.width = static_cast<int>(std::lround(source.width * scale));
  bitmap.height = static_cast<int>(std::lround(source.rows * scale));
  if (bitmap.width <= 0 || bitmap.height <= 0 || source.width == 0 || source.rows == 0) {
    bitmap.width = bitmap.height = 0;
    return bitmap;
  }
  if (bitmap.color) {
    if (!place(bitmap, resample_bgra(source, bitmap.width, bitmap.height))) {
      return failed(name + " is larger than a glyph atlas page");
    }
    return bitmap;
  }
  if (source.pixel_mode != FT_PIXEL_MODE_GRAY || scale != 1) {
    return failed(name + " has a bitmap of an unsupported kind");
  }
  bitmap.coverage.resize(size_t(bitmap.width) * size_t(bitmap.height));
  for (int row = 0; row < bitmap.height; ++row) {
    std::memcpy(bitmap.coverage.data() + size_t(row) * size_t(bitmap.width),
                source.buffer + std::ptrdiff_t(row) * source.pitch, size_t(bitmap.width));
  }
  if (!place(bitmap, bitmap.coverage)) {
    return failed(name + " is larger than a glyph atlas page");
  }
  return bitmap;
}

std::optional<Path> GlyphCache::outline(const GlyphRun& run, uint32_t glyph) {
  Face* entry = face(run);
  if (!entry || !entry->handle || entry->color || !prepare(entry->handle, run, glyph)) {
    fail("glyph " + std::to_string(glyph) + " has no outline");
    return std::nullopt;
  }
  Path path;
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* user) {
    auto* p = static_cast<Path*>(user);
    if (!p->empty()) p->close();
    p->move_to(to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* user) {
    static_cast<Path*>(user)->line_to(to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<Path*>(user)->quad_to(c->x / 64.0, -c->y / 64.0, to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<Path*>(user)->cubic_to(c1->x / 64.0, -c1->y / 64.0, c2->x / 64.0, -c2->y / 64.0,
                                       to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  if (FT_Outline_Decompose(&entry->handle->glyph->outline, &funcs, &path) != 0) {
    return std::nullopt;
  }
  if (!path.empty()) path.close();
  return path;
}

const GlyphCache::Shape* GlyphCache::shape(const std::string& key) const {
  auto found = shapes_.find(key);
  return found == shapes_.end() ? nullptr : &found->second;
}

const GlyphCache::Shape* GlyphCache::add_shape(std::string key, GlyphBitmap bitmap, int split_x,
                                               int repeat_x, int split_y, int repeat_y) {
  Shape shape;
  shape.split_x = split_x;
  shape.repeat_x = repeat_x;
  shape.split_y = split_y;
  shape.repeat_y = repeat_y;
  auto& c = bitmap.coverage;
  bitmap.width = std::max(bitmap.width, 0);
  bitmap.height = std::max(bitmap.height, 0);
  // The bitmap's columns (or rows) before, at and after a split; all of them in the first piece
  // when there is none.
  auto ranges = [](int split, int size) -> std::array<std::pair<int, int>, 3> {
    if (split < 0) return {{{0, size}, {size, size}, {size, size}}};
    return {{{0, split}, {split, split + 1}, {split + 1, size}}};
  };
  auto columns = ranges(split_x, bitmap.width), rows = ranges(split_y, bitmap.height);
  bool mixed = false, any = false;
  for (size_t j = 0; j < 3; ++j) {
    for (size_t i = 0; i < 3; ++i) {
      bool zeros = true, full = true;
      for (int y = rows[j].first; y < rows[j].second; ++y) {
        const uint8_t* row = c.data() + size_t(y) * size_t(bitmap.width);
        for (int x = columns[i].first; x < columns[i].second; ++x) {
          zeros = zeros && row[x] == 0;
          full = full && row[x] == 255;
        }
      }
      Piece piece = zeros ? Piece::Empty : (full ? Piece::Solid : Piece::Mixed);
      shape.pieces[j * 3 + i] = piece;
      mixed = mixed || piece == Piece::Mixed;
      any = any || piece != Piece::Empty;
    }
  }
  if (!any) {
    bitmap.width = bitmap.height = 0;
    c.clear();
  } else if (!mixed) {
    c.clear();  // drawn without the atlas, never placed
  } else if (!place(bitmap, bitmap.coverage)) {
    return nullptr;
  }
  shape.bitmap = std::move(bitmap);
  return &(shapes_[std::move(key)] = std::move(shape));
}

const GlyphCache::Shape* GlyphCache::add_sprite(std::string key, GlyphBitmap bitmap,
                                                const std::vector<uint8_t>& rgba) {
  bitmap.color = true;
  bitmap.coverage.clear();
  if (bitmap.width <= 0 || bitmap.height <= 0 || !place(bitmap, rgba)) return nullptr;
  Shape shape;
  shape.bitmap = std::move(bitmap);
  shape.pieces[0] = Piece::Mixed;
  return &(shapes_[std::move(key)] = std::move(shape));
}

const GlyphCache::Shape& GlyphCache::keep_shape(std::string key, Shape shape) {
  return shapes_[std::move(key)] = std::move(shape);
}

void GlyphCache::trim(size_t max_pages) {
  // Empty and solid shapes take no atlas space, so their count is bounded on its own; the space
  // of placed ones returns with the pages.
  if (shapes_.size() > kMaxShapes) shapes_.clear();
  if (pages_.size() + color_pages_.size() <= max_pages) return;
  pages_.clear();
  color_pages_.clear();
  glyphs_.clear();
  shapes_.clear();
  ++generation_;
}

}  // namespace engine_render::vector
