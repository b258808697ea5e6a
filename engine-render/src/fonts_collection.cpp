// Font matching over a renderer's collection: a family's faces are chosen by style first, then by
// weight in the order CSS font matching uses, and characters a face lacks fall back through
// the other families in collection order.
#include "engine-render/src/fonts_collection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine_render {
namespace {

// Bounds both the chain memo and the varied-font memo. A map that reaches 256 entries is emptied
// whole before the next insert, so no per-entry age is kept.
constexpr std::size_t kMaxChains = 256;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only A to Z. Bytes of non-ASCII UTF-8 names must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The result views either a static literal or the caller's own characters, so for ordinary names
// it lives only as long as the input.
std::string_view generic_family(std::string_view name) {
  for (const char* generic : {"sans-serif", "serif", "system-ui", "ui-sans-serif", "ui-serif"}) {
    if (equal_ignoring_ascii_case(name, generic)) return kDefaultFamily;
  }
  for (const char* generic : {"monospace", "ui-monospace"}) {
    if (equal_ignoring_ascii_case(name, generic)) return kMonospaceFamily;
  }
  return name;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A weight that any input maps to: NaN reads as normal, the rest is held to 1..1000.
float matching_weight(float weight) {
  // Must come before the clamp, which cannot bring NaN into range. A NaN weight would also break
  // the ordering of the map keys in varied().
  if (std::isnan(weight)) return 400;
  return std::clamp(weight, 1.0f, 1000.0f);
}

// Lower is better: the order in which CSS tries the available weights.
std::pair<int, float> weight_rank(float wanted, float have) {
  // Pairs compare tier first, then distance within the tier. For a wanted 450, faces of 400, 500
  // and 700 rank {2,50}, {1,50} and {3,250}, so 500 wins.
  if (have == wanted) return {0, 0};
  if (wanted >= 400 && wanted <= 500) {
    if (have > wanted && have <= 500) return {1, have - wanted};
    if (have < wanted) return {2, wanted - have};
    return {3, have - wanted};
  }
  // Lighter faces come first here even when farther away: for a wanted 300, a 100 face ranks
  // {1,200} and beats a 400 face at {2,100}.
  if (wanted < 400) {
    if (have < wanted) return {1, wanted - have};
    return {2, have - wanted};
  }
  // Above 500 the preference turns to heavier faces: for a wanted 600, a 900 face at {1,300} beats
  // a 500 face at {2,100}.
  if (have > wanted) return {1, have - wanted};
  return {2, wanted - have};
}

}  // namespace

std::vector<std::string> parse_family_list(std::string_view list) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  // The last piece has no comma, so its end becomes list.size() and pos then moves one past that,
  // which ends the loop. An empty list runs once and yields nothing.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view name = trim_spaces(list.substr(pos, comma - pos));
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing quote.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front()) {
      name = trim_spaces(name.substr(1, name.size() - 2));
    }
    if (!name.empty()) names.emplace_back(name);
    pos = comma + 1;
  }
  return names;
}

FontCollection::FontCollection() {
  // The built-in faces take the lowest indices, and their families come first in the fallback
  // order of every chain.
  for (const FontBlobRef& blob : builtin_font_blobs()) add(blob);
}

std::vector<std::string> FontCollection::add(const FontBlobRef& blob) {
  std::vector<std::string> names;
  if (blob->faces.empty()) return names;
  // HarfBuzz reads the bytes in place, without a copy or a release callback. The FontBlobRef
  // stored in each CollectionFace is what keeps them valid while its font exists.
  hb_blob_t* hb_data =
      hb_blob_create(reinterpret_cast<const char*>(blob->bytes.data()),
                     static_cast<unsigned>(std::min<std::size_t>(blob->bytes.size(), UINT32_MAX)),
                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  for (const FaceInfo& info : blob->faces) {
    hb_face_t* hb_face = hb_face_create(hb_data, info.index);
    CollectionFace face{blob, info,
                        std::unique_ptr<hb_font_t, HbFontDestroy>(hb_font_create(hb_face))};
    // The font holds its own reference to the face, and the face holds one to the blob, so this
    // call and the later hb_blob_destroy drop only the local references.
    hb_face_destroy(hb_face);
    auto index = static_cast<uint32_t>(faces_.size());
    faces_.push_back(std::move(face));

    // family_names_ and family_faces_ are parallel: the position found in one indexes the other,
    // so both must grow together.
    auto known = std::find(family_names_.begin(), family_names_.end(), info.family);
    if (known == family_names_.end()) {
      family_names_.push_back(info.family);
      family_faces_.push_back({index});
    } else {
      family_faces_[static_cast<std::size_t>(known - family_names_.begin())].push_back(index);
    }
    if (names.empty() || names.back() != info.family) names.push_back(info.family);
  }
  hb_blob_destroy(hb_data);
  // New faces can change matches and fallback order, so memoised chains are stale. This also ends
  // chain references and varied fonts handed out earlier. The glyph answers may stay, because
  // faces are only appended and existing indices keep their meaning.
  chains_.clear();
  varied_.clear();
  return names;
}

int64_t FontCollection::match(std::string_view family, float weight, bool italic) const {
  family = generic_family(family);
  const std::vector<uint32_t>* candidates = nullptr;
  for (std::size_t i = 0; i < family_names_.size(); ++i) {
    if (equal_ignoring_ascii_case(family_names_[i], family)) {
      candidates = &family_faces_[i];
      break;
    }
  }
  if (!candidates) return -1;
  float wanted = matching_weight(weight);
  // An italic request also accepts upright-flagged faces that have an `ital` or `slnt` axis, since
  // varied() can lean them.
  auto in_style = [&](uint32_t f) {
    return faces_[f].info.italic == italic || (italic && draws_italic(faces_[f].info));
  };
  // Style filters only when some face satisfies it. Otherwise all the family's faces compete on
  // weight, and chain() adds a synthetic slant where italic was wanted.
  bool any_in_style = std::any_of(candidates->begin(), candidates->end(), in_style);
  int64_t best = -1;
  std::pair<int, float> best_rank{};
  for (uint32_t f : *candidates) {
    if (any_in_style && !in_style(f)) continue;
    // A variable face offers every weight of its axis.
    const FaceInfo& info = faces_[f].info;
    // With an axis of 300 to 700, a wanted 450 is met exactly, while a wanted 900 becomes 700 and
    // ranks {2,200}.
    float have = info.weight_axis.present()
                     ? std::clamp(wanted, info.weight_axis.min, info.weight_axis.max)
                     : float(info.weight);
    auto rank = weight_rank(wanted, have);
    // The best < 0 test is needed because the initial best_rank of {0,0} would beat every face.
    // Ties keep the earlier face.
    if (best < 0 || rank < best_rank) {
      best = f;
      best_rank = rank;
    }
  }
  return best;
}

const FallbackChain& FontCollection::chain(std::string_view family_list, float weight,
                                           bool italic) {
  // The key is the raw list text, a NUL, the bytes of the clamped weight and a style letter.
  // Weights of 1000 and 1200 therefore share an entry. The returned reference lasts until the memo
  // is cleared, by add() or by a later miss when it is full.
  std::string key(family_list);
  key += '\0';
  float w = matching_weight(weight);
  key.append(reinterpret_cast<const char*>(&w), sizeof w);
  key += italic ? 'i' : 'n';
  auto found = chains_.find(key);
  if (found != chains_.end()) return found->second;
  // Callers may ask for any number of distinct family strings; keep the memo small.
  if (chains_.size() >= kMaxChains) chains_.clear();

  FallbackChain chain;
  // Drops unknown families (-1) and faces already present, so a face keeps its earliest position.
  // Both vectors of the chain are extended together and share indices.
  auto push = [&](int64_t face) {
    if (face < 0) return;
    auto f = static_cast<uint32_t>(face);
    if (std::find(chain.faces.begin(), chain.faces.end(), f) != chain.faces.end()) return;
    chain.faces.push_back(f);
    chain.slant_degrees.push_back(
        static_cast<int8_t>(italic && !draws_italic(faces_[f].info) ? kSyntheticSlantDegrees : 0));
  };
  // Requested names go first, the default family only if none of them matched, then one face from
  // each family. With only the built-ins, "monospace" yields the mono face, then the Roboto and
  // Arabic matches; the mono face's second turn is skipped.
  for (const std::string& name : parse_family_list(family_list)) push(match(name, w, italic));
  if (chain.faces.empty()) push(match(kDefaultFamily, w, italic));
  for (const std::string& name : family_names_) push(match(name, w, italic));
  return chains_.emplace(std::move(key), std::move(chain)).first->second;
}

bool FontCollection::has_glyph(uint32_t face, char32_t c) {
  auto look_up = [&] {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(faces_[face].font.get(), c, &glyph) != 0;
  };
  // Only code points below 0x800 are remembered, one byte each; higher ones ask the font every
  // time.
  if (c >= kKnownGlyphChars) return look_up();
  // Sized for the whole collection at once, but a face's 2048-byte table is allocated only when
  // that face is first asked about.
  if (glyphs_known_.size() <= face) glyphs_known_.resize(faces_.size());
  std::vector<uint8_t>& known = glyphs_known_[face];
  if (known.empty()) known.resize(kKnownGlyphChars);
  uint8_t& answer = known[c];
  if (answer == 0) answer = look_up() ? 2 : 1;
  return answer == 2;
}

// match() and chain() both decide through this test, so a face accepted as italic never gets a
// synthetic slant as well.
bool draws_italic(const FaceInfo& info) {
  return info.italic || info.italic_axis.present() || info.slant_axis.present();
}

VariedFace FontCollection::varied(uint32_t face, float weight, bool italic, float size) {
  const CollectionFace& base = faces_[face];
  const FaceInfo& info = base.info;
  std::vector<hb_variation_t> values;
  auto set = [&](hb_tag_t tag, const AxisRange& axis, float value) {
    if (axis.present()) values.push_back({tag, std::clamp(value, axis.min, axis.max)});
  };
  float w = matching_weight(weight);
  set(HB_TAG('w', 'g', 'h', 't'), info.weight_axis, w);
  // Only one of the two axes is set, so a face with both does not lean twice. A `slnt` range of
  // -10 to 0 holds the requested -14 to -10.
  if (italic && info.italic_axis.present()) {
    set(HB_TAG('i', 't', 'a', 'l'), info.italic_axis, 1);
  } else if (italic) {
    set(HB_TAG('s', 'l', 'n', 't'), info.slant_axis, -float(kSyntheticSlantDegrees));
  }
  float optical = std::isfinite(size) ? size : 16;
  set(HB_TAG('o', 'p', 's', 'z'), info.optical_size_axis, optical);
  // Nothing to vary: the collection's own font is returned, shared by every style of this face.
  if (values.empty()) return {base.font.get(), {}};
  // An absent axis contributes 0, so a face without `opsz` shares one entry across all sizes.
  auto key = std::make_tuple(face, info.weight_axis.present() ? w : 0.0f, italic,
                             info.optical_size_axis.present() ? optical : 0.0f);
  auto found = varied_.find(key);
  if (found != varied_.end()) return found->second.face;
  // Clearing destroys the fonts the entries own, so callers must not keep a returned font pointer
  // across a later varied() or add().
  if (varied_.size() >= kMaxChains) varied_.clear();
  VariedEntry entry;
  // A separate font over the same face takes the variations, leaving the base font unchanged for
  // has_glyph() and other styles.
  entry.owned.reset(hb_font_create(hb_font_get_face(base.font.get())));
  hb_font_set_variations(entry.owned.get(), values.data(), static_cast<unsigned>(values.size()));
  unsigned count = 0;
  const int* normalized = hb_font_get_var_coords_normalized(entry.owned.get(), &count);
  // In 2.14 fixed point 16384 is 1.0, so the clamp holds coordinates to -1..1 and makes the
  // narrowing to int16_t lossless.
  for (unsigned i = 0; i < count; ++i) {
    entry.face.coords.push_back(static_cast<int16_t>(std::clamp(normalized[i], -16384, 16384)));
  }
  // The pointer stays correct when the entry is moved into the map, because moving the unique_ptr
  // does not move the font.
  entry.face.font = entry.owned.get();
  return varied_.emplace(key, std::move(entry)).first->second.face;
}

}  // namespace engine_render
