// A renderer's private font collection: the built-in faces, then the registered fonts in
// registration order, each ready for shaping, with the family, weight and style matching and
// the per-character fallback order built over them. Used by one thread only.
#pragma once

#include <hb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine-render/src/fonts.h"

namespace engine_render {

struct HbFontDestroy {
  void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};

struct CollectionFace {
  FontBlobRef blob;  // keeps the bytes the shaper reads alive
  FaceInfo info;
  std::unique_ptr<hb_font_t, HbFontDestroy> font;  // scaled to font units
};

// The oblique angle, in degrees, of an italic asked for from a family without an italic face.
inline constexpr int kSyntheticSlantDegrees = 14;

// A face set up for one style: the shaping font with the face's variation axes set, and the
// normalised coordinates (2.14 fixed point) glyphs are drawn with. Static faces have no coords.
struct VariedFace {
  hb_font_t* font = nullptr;
  std::vector<int16_t> coords;
};

// The faces to try for each character, best first: the requested families' matches, then the
// match of every other family of the collection in collection order.
struct FallbackChain {
  std::vector<uint32_t> faces;        // indices into the collection
  std::vector<int8_t> slant_degrees;  // synthetic slant per entry, 0 for none
};

class FontCollection {
 public:
  FontCollection();
  FontCollection(const FontCollection&) = delete;
  FontCollection& operator=(const FontCollection&) = delete;

  // Adds every face of the blob; returns the blob's family names (consecutive duplicates removed).
  std::vector<std::string> add(const FontBlobRef& blob);

  const std::vector<CollectionFace>& faces() const { return faces_; }
  const CollectionFace& face(uint32_t index) const { return faces_[index]; }
  // The distinct family names in the order they first appeared.
  const std::vector<std::string>& families() const { return family_names_; }

  // `family_list` is read as a comma-separated list of names, quoted or not, matched without
  // regard to ASCII case; "sans-serif", "serif" and "system-ui" mean Roboto, "monospace" the
  // built-in mono face. When no name matches, the default family leads the chain.
  const FallbackChain& chain(std::string_view family_list, float weight, bool italic);

  // The best face of one family for the weight and style, or -1 when the family is unknown.
  int64_t match(std::string_view family, float weight, bool italic) const;

  // The answers for the first code points are kept per face.
  bool has_glyph(uint32_t face, char32_t c);

  // The face with its axes set for the style: `wght` to the weight, `ital` (or else `slnt`) for
  // italic, `opsz` to the size; values are held to each axis's range.
  VariedFace varied(uint32_t face, float weight, bool italic, float size);

 private:
  std::vector<CollectionFace> faces_;
  std::vector<std::string> family_names_;
  std::vector<std::vector<uint32_t>> family_faces_;  // per family name, its faces
  std::unordered_map<std::string, FallbackChain> chains_;
  // Per face and code point below kKnownGlyphChars: 0 not asked yet, 1 absent, 2 present.
  static constexpr char32_t kKnownGlyphChars = 0x800;
  std::vector<std::vector<uint8_t>> glyphs_known_;
  struct VariedEntry {
    std::unique_ptr<hb_font_t, HbFontDestroy> owned;
    VariedFace face;
  };
  std::map<std::tuple<uint32_t, float, bool, float>, VariedEntry> varied_;
};

// Whether the face draws italic itself: an italic face, or a variable face with an `ital` or
// `slnt` axis.
bool draws_italic(const FaceInfo& info);

// Splits a font-family list into names (quotes removed, surrounding spaces trimmed).
std::vector<std::string> parse_family_list(std::string_view list);

}  // namespace engine_render
