// FreeType behind the glyph cache: faces opened from shared bytes, sized and varied per run,
// outlines slanted and shifted by the sub-pixel bin before rendering to 8-bit coverage.
#include "engine-render/vector/glyphs.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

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

bool prepare(FT_Face face, const GlyphRun& run, uint32_t glyph) {
  int32_t size = size_26_6(run.size);
  if (size == 0 || FT_Set_Char_Size(face, 0, size, 72, 72) != 0) return false;
  if (FT_HAS_MULTIPLE_MASTERS(face)) {
    std::vector<FT_Fixed> coords;
    for (int16_t c : run.normalized_coords) coords.push_back(FT_Fixed{c} * 4);  // 2.14 to 16.16
    FT_Set_Var_Blend_Coordinates(face, static_cast<FT_UInt>(coords.size()),
                                 coords.empty() ? nullptr : coords.data());
  }
  FT_Set_Transform(face, nullptr, nullptr);
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE;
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
  }
  return (faces_[key] = std::move(face)).get();
}

bool GlyphCache::place(GlyphBitmap& bitmap) {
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
  if (pages_.empty() || !fits(pages_.back())) {
    pages_.emplace_back();
    if (!fits(pages_.back())) return false;
  }
  auto& page = pages_.back();
  bitmap.page = static_cast<int>(pages_.size() - 1);
  bitmap.atlas_x = page.cursor_x;
  bitmap.atlas_y = page.shelf_y;
  page.cursor_x += w;
  page.shelf_height = std::max(page.shelf_height, h);
  for (int row = 0; row < bitmap.height; ++row) {
    std::memcpy(
        page.pixels.data() + size_t(bitmap.atlas_y + row) * kGlyphPageSize + size_t(bitmap.atlas_x),
        bitmap.coverage.data() + size_t(row) * size_t(bitmap.width), size_t(bitmap.width));
  }
  page.dirty_y0 = std::min(page.dirty_y0, bitmap.atlas_y);
  page.dirty_y1 = std::max(page.dirty_y1, bitmap.atlas_y + bitmap.height);
  return true;
}

const GlyphBitmap* GlyphCache::rasterize(const GlyphRun& run, uint32_t glyph, int bin) {
  Key key{run.font.id,
          run.font.index,
          glyph,
          size_26_6(run.size),
          std::bit_cast<uint32_t>(run.skew_deg),
          coords_key(run.normalized_coords),
          bin};
  auto found = glyphs_.find(key);
  if (found != glyphs_.end()) return found->second ? &*found->second : nullptr;
  auto& slot = glyphs_[key];
  Face* entry = face(run);
  if (!entry || !entry->handle || !prepare(entry->handle, run, glyph)) return nullptr;
  FT_GlyphSlot shape = entry->handle->glyph;
  if (run.skew_deg != 0) {
    // FreeType's y grows upwards, so the slant's x offset follows +y there.
    double shear = std::tan(double(run.skew_deg) * 3.14159265358979323846 / 180.0);
    FT_Matrix matrix{0x10000, static_cast<FT_Fixed>(std::clamp(shear, -64.0, 64.0) * 65536.0), 0,
                     0x10000};
    FT_Outline_Transform(&shape->outline, &matrix);
  }
  FT_Outline_Translate(&shape->outline, bin * 64 / kSubpixelBins, 0);
  if (FT_Render_Glyph(shape, FT_RENDER_MODE_NORMAL) != 0) return nullptr;
  const FT_Bitmap& source = shape->bitmap;
  GlyphBitmap bitmap;
  bitmap.left = shape->bitmap_left;
  bitmap.top = shape->bitmap_top;
  bitmap.width = static_cast<int>(source.width);
  bitmap.height = static_cast<int>(source.rows);
  if (bitmap.width > 0 && bitmap.height > 0) {
    if (source.pixel_mode != FT_PIXEL_MODE_GRAY) return nullptr;
    bitmap.coverage.resize(size_t(bitmap.width) * size_t(bitmap.height));
    for (int row = 0; row < bitmap.height; ++row) {
      std::memcpy(bitmap.coverage.data() + size_t(row) * size_t(bitmap.width),
                  source.buffer + std::ptrdiff_t(row) * source.pitch, size_t(bitmap.width));
    }
    if (!place(bitmap)) return nullptr;
  }
  slot = std::move(bitmap);
  return &*slot;
}

std::optional<Path> GlyphCache::outline(const GlyphRun& run, uint32_t glyph) {
  Face* entry = face(run);
  if (!entry || !entry->handle || !prepare(entry->handle, run, glyph)) return std::nullopt;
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

const GlyphCache::Shape* GlyphCache::add_shape(std::string key, GlyphBitmap bitmap) {
  Shape shape;
  auto& c = bitmap.coverage;
  bool empty = bitmap.width <= 0 || bitmap.height <= 0 ||
               std::all_of(c.begin(), c.end(), [](uint8_t v) { return v == 0; });
  if (empty) {
    bitmap.width = bitmap.height = 0;
    c.clear();
  } else if (std::all_of(c.begin(), c.end(), [](uint8_t v) { return v == 255; })) {
    shape.solid = true;
    c.clear();
  } else if (!place(bitmap)) {
    return nullptr;
  }
  shape.bitmap = std::move(bitmap);
  return &(shapes_[std::move(key)] = std::move(shape));
}

const GlyphCache::Shape& GlyphCache::keep_shape(std::string key, Shape shape) {
  return shapes_[std::move(key)] = std::move(shape);
}

void GlyphCache::trim(size_t max_pages) {
  // Empty and solid shapes take no atlas space, so their count is bounded on its own; the space
  // of placed ones returns with the pages.
  if (shapes_.size() > kMaxShapes) shapes_.clear();
  if (pages_.size() <= max_pages) return;
  pages_.clear();
  glyphs_.clear();
  shapes_.clear();
  ++generation_;
}

}  // namespace engine_render::vector
