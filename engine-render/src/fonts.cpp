// Reading faces out of font bytes with FreeType, the built-in faces, and the process-wide font
// registry. FreeType bounds-checks every table it reads; we add the sfnt tag test so that only
// data the shaper can also read is accepted.
#include "engine-render/src/fonts.h"

#include "engine-core/src/strings.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace engine_render {
namespace {

// A collection header may claim any number of faces; beyond this many we stop reading.
constexpr FT_Long kMaxFacesPerBlob = 1024;

constexpr uint16_t kNameTypographicFamily = 16;
constexpr uint16_t kNameFamily = 1;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

std::atomic<uint64_t> next_blob_id{1};

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FtLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
  FtLibrary(const FtLibrary&) = delete;
  FtLibrary& operator=(const FtLibrary&) = delete;
};

struct FtFace {
  FT_Face face = nullptr;
  ~FtFace() {
    if (face) FT_Done_Face(face);
  }
  FtFace() = default;
  FtFace(const FtFace&) = delete;
  FtFace& operator=(const FtFace&) = delete;
};

std::string decode_utf16be(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    char32_t u = static_cast<char32_t>((p[i] << 8) | p[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < len) {
      char32_t lo = static_cast<char32_t>((p[i + 2] << 8) | p[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u != 0) engine_core::append_utf8(out, u);
  }
  return out;
}

std::string decode_single_byte(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i < len; ++i) {
    if (p[i] == 0) continue;
    engine_core::append_utf8(out, p[i] < 0x80 ? p[i] : 0xFFFD);
  }
  return out;
}

// The best-suited record for `name_id`: Windows English first, then any Windows or Unicode
// record, then a Macintosh Roman one.
std::string read_name(FT_Face face, uint16_t name_id) {
  int best_rank = INT_MAX;
  std::string best;
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName rec;
    if (FT_Get_Sfnt_Name(face, i, &rec) != 0 || rec.name_id != name_id) continue;
    int rank = INT_MAX;
    bool utf16 = false;
    if (rec.platform_id == TT_PLATFORM_MICROSOFT &&
        (rec.encoding_id == TT_MS_ID_UNICODE_CS || rec.encoding_id == TT_MS_ID_UCS_4)) {
      rank = rec.language_id == kLanguageEnglishUs ? 0 : 1;
      utf16 = true;
    } else if (rec.platform_id == TT_PLATFORM_APPLE_UNICODE) {
      rank = 2;
      utf16 = true;
    } else if (rec.platform_id == TT_PLATFORM_MACINTOSH && rec.encoding_id == TT_MAC_ID_ROMAN) {
      rank = 3;
    }
    if (rank >= best_rank) continue;
    std::string text = utf16 ? decode_utf16be(rec.string, rec.string_len)
                             : decode_single_byte(rec.string, rec.string_len);
    if (text.empty()) continue;
    best_rank = rank;
    best = std::move(text);
  }
  return best;
}

int32_t non_negative(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 1 << 20));
}

FaceMetrics read_metrics(FT_Face face) {
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  bool has_os2 = os2 && os2->version != 0xFFFF;
  constexpr FT_UShort kUseTypoMetrics = 1 << 7;
  if (has_os2 && (os2->fsSelection & kUseTypoMetrics)) {
    return {non_negative(os2->sTypoAscender), non_negative(-int64_t{os2->sTypoDescender}),
            non_negative(os2->sTypoLineGap)};
  }
  if (hhea && (hhea->Ascender != 0 || hhea->Descender != 0)) {
    return {non_negative(hhea->Ascender), non_negative(-int64_t{hhea->Descender}),
            non_negative(hhea->Line_Gap)};
  }
  if (has_os2 && (os2->sTypoAscender != 0 || os2->sTypoDescender != 0)) {
    return {non_negative(os2->sTypoAscender), non_negative(-int64_t{os2->sTypoDescender}),
            non_negative(os2->sTypoLineGap)};
  }
  if (has_os2) return {non_negative(os2->usWinAscent), non_negative(os2->usWinDescent), 0};
  return {non_negative(face->ascender), non_negative(-int64_t{face->descender}), 0};
}

// Only plain sfnt data (TrueType, CFF-flavoured OpenType, collections): the shaper reads the
// same bytes and understands nothing else.
bool has_sfnt_tag(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return false;
  uint32_t tag = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                 (uint32_t{bytes[2]} << 8) | bytes[3];
  return tag == 0x00010000 || tag == 0x74727565 /* true */ || tag == 0x4F54544F /* OTTO */ ||
         tag == 0x74746366 /* ttcf */;
}

void read_axes(FT_Library lib, FT_Face face, FaceInfo& info) {
  FT_MM_Var* mm = nullptr;
  if (!FT_HAS_MULTIPLE_MASTERS(face) || FT_Get_MM_Var(face, &mm) != 0) return;
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const FT_Var_Axis& axis = mm->axis[i];
    AxisRange range{float(axis.minimum) / 65536.0f, float(axis.maximum) / 65536.0f};
    switch (axis.tag) {
      case FT_MAKE_TAG('w', 'g', 'h', 't'):
        info.weight_axis = range;
        break;
      case FT_MAKE_TAG('i', 't', 'a', 'l'):
        info.italic_axis = range;
        break;
      case FT_MAKE_TAG('s', 'l', 'n', 't'):
        info.slant_axis = range;
        break;
      case FT_MAKE_TAG('o', 'p', 's', 'z'):
        info.optical_size_axis = range;
        break;
      default:
        break;
    }
  }
  FT_Done_MM_Var(lib, mm);
}

std::vector<FaceInfo> read_faces(std::span<const uint8_t> bytes) {
  std::vector<FaceInfo> faces;
  if (!has_sfnt_tag(bytes) || bytes.size() > static_cast<std::size_t>(LONG_MAX)) return faces;
  FtLibrary ft;
  if (!ft.lib) return faces;
  auto size = static_cast<FT_Long>(bytes.size());
  FT_Long count = 0;
  {
    FtFace probe;
    if (FT_New_Memory_Face(ft.lib, bytes.data(), size, -1, &probe.face) != 0) return faces;
    count = std::min(probe.face->num_faces, kMaxFacesPerBlob);
  }
  for (FT_Long i = 0; i < count; ++i) {
    FtFace f;
    if (FT_New_Memory_Face(ft.lib, bytes.data(), size, i, &f.face) != 0) continue;
    if (!FT_IS_SFNT(f.face) || f.face->num_glyphs <= 0) continue;
    FaceInfo info;
    info.index = static_cast<uint32_t>(i);
    info.family = read_name(f.face, kNameTypographicFamily);
    if (info.family.empty()) info.family = read_name(f.face, kNameFamily);
    if (info.family.empty() && f.face->family_name) info.family = f.face->family_name;
    if (info.family.empty()) continue;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f.face, FT_SFNT_OS2));
    if (os2 && os2->version != 0xFFFF && os2->usWeightClass >= 1 && os2->usWeightClass <= 1000) {
      info.weight = os2->usWeightClass;
    } else {
      info.weight = (f.face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    }
    info.italic = (f.face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    // Bitmap-only faces (colour emoji) leave FreeType's units per em at 0; the head table has it.
    const auto* head = static_cast<const TT_Header*>(FT_Get_Sfnt_Table(f.face, FT_SFNT_HEAD));
    FT_UShort units = f.face->units_per_EM ? f.face->units_per_EM : head ? head->Units_Per_EM : 0;
    info.units_per_em = units >= 16 ? units : 1000;
    info.metrics = read_metrics(f.face);
    read_axes(ft.lib, f.face, info);
    faces.push_back(std::move(info));
  }
  return faces;
}

FontBlobRef make_blob(std::span<const uint8_t> bytes, std::vector<uint8_t> owned) {
  auto blob = std::make_shared<FontBlob>();
  blob->id = next_blob_id.fetch_add(1, std::memory_order_relaxed);
  blob->owned = std::move(owned);
  blob->bytes = blob->owned.empty() ? bytes : std::span<const uint8_t>(blob->owned);
  blob->faces = read_faces(blob->bytes);
  return blob;
}

struct Registry {
  std::mutex mutex;
  std::vector<FontBlobRef> blobs;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<uint64_t> registry_generation{0};
std::atomic<bool> glyph_warning_claimed{false};

}  // namespace

FontBlobRef make_font_blob(std::vector<uint8_t> bytes) {
  return make_blob({}, std::move(bytes));
}

const std::vector<FontBlobRef>& builtin_font_blobs() {
  static const std::vector<FontBlobRef> blobs = [] {
    std::vector<FontBlobRef> out;
    for (std::size_t i = 0; i < kBuiltinFaceCount; ++i)
      out.push_back(make_blob(builtin_face_bytes(i), {}));
    return out;
  }();
  return blobs;
}

namespace fonts {

std::string NoFontFacesFound::message() const {
  return "no font faces found in " + std::to_string(byte_count) +
         " bytes of data -- expected a TrueType/OpenType font or collection";
}

RegisterResult register_font(std::vector<uint8_t> data) {
  std::size_t byte_count = data.size();
  FontBlobRef blob = make_font_blob(std::move(data));
  std::vector<std::string> names;
  for (const FaceInfo& face : blob->faces) {
    if (names.empty() || names.back() != face.family) names.push_back(face.family);
  }
  if (names.empty()) return NoFontFacesFound{byte_count};

  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto same = [&](const FontBlobRef& other) {
    return other->bytes.size() == blob->bytes.size() &&
           std::memcmp(other->bytes.data(), blob->bytes.data(), blob->bytes.size()) == 0;
  };
  if (std::none_of(reg.blobs.begin(), reg.blobs.end(), same)) {
    reg.blobs.push_back(std::move(blob));
    registry_generation.fetch_add(1, std::memory_order_release);
  }
  return names;
}

RegisteredSince registered_since(std::size_t seen) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  RegisteredSince out;
  out.generation = registry_generation.load(std::memory_order_acquire);
  out.count = reg.blobs.size();
  if (seen < reg.blobs.size()) {
    out.blobs.assign(reg.blobs.begin() + static_cast<std::ptrdiff_t>(seen), reg.blobs.end());
  }
  return out;
}

uint64_t generation() {
  return registry_generation.load(std::memory_order_acquire);
}

bool claim_glyph_warning() {
  return !glyph_warning_claimed.exchange(true);
}

}  // namespace fonts
}  // namespace engine_render
