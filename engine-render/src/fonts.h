// Font data: immutable byte blobs with their faces read once, the four faces compiled into the
// module, and the process-wide registry of fonts that the application hands over as bytes.
// Nothing here opens a font file or asks the system for fonts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace engine_render {

// Vertical metrics in font units, as the face asks lines to be spaced.
struct FaceMetrics {
  int32_t ascender = 0;   // above the baseline, positive
  int32_t descender = 0;  // below the baseline, positive
  int32_t line_gap = 0;
};

// The variation axes text styles set on variable faces; a range of {0, 0} means the face has no
// such axis.
struct AxisRange {
  float min = 0, max = 0;
  bool present() const { return min < max; }
};

// What the font matching needs to know about one face of a blob.
struct FaceInfo {
  uint32_t index = 0;  // face index within the blob (collections hold several)
  std::string family;  // typographic family when the face has one, else its legacy family
  uint16_t weight = 400;
  bool italic = false;
  AxisRange weight_axis;        // `wght`
  AxisRange italic_axis;        // `ital`
  AxisRange slant_axis;         // `slnt`, in degrees, negative leaning right
  AxisRange optical_size_axis;  // `opsz`, in points, here pixels
  uint16_t units_per_em = 1000;
  FaceMetrics metrics;
};

// Immutable font bytes shared by reference between the registry and every renderer. The id is
// process-unique, so caches can key glyphs on (blob id, face index).
struct FontBlob {
  uint64_t id = 0;
  std::span<const uint8_t> bytes;  // `owned`, or constant data of the module
  std::vector<FaceInfo> faces;     // the usable faces, in the file's order
  std::vector<uint8_t> owned;
};

using FontBlobRef = std::shared_ptr<const FontBlob>;

// Reads the faces of `bytes` (bounds-checked by the font parser; an unreadable or non-sfnt face
// is skipped) and wraps them with a fresh id. Takes ownership of the bytes.
FontBlobRef make_font_blob(std::vector<uint8_t> bytes);

// The built-in faces in the order every collection adds them: Roboto Regular, Roboto Medium,
// Noto Sans Arabic Regular, Hack Nerd Font Mono Regular. Made once per process, never copied.
inline constexpr std::size_t kBuiltinFaceCount = 4;
const std::vector<FontBlobRef>& builtin_font_blobs();
// The raw constant data of one built-in face (empty for an order past the last).
std::span<const uint8_t> builtin_face_bytes(std::size_t order);

inline constexpr const char* kDefaultFamily = "Roboto";
inline constexpr const char* kMonospaceFamily = "Hack Nerd Font Mono";

namespace fonts {

// A registration that found no readable face.
struct NoFontFacesFound {
  std::size_t byte_count = 0;
  // "no font faces found in {} bytes of data -- expected a TrueType/OpenType font or collection"
  std::string message() const;
};

// The family names found, in the file's order with consecutive duplicates removed.
using RegisterResult = std::variant<std::vector<std::string>, NoFontFacesFound>;

// Adds the font to the process-wide registry unless identical bytes are registered already (the
// names are returned either way). Safe from any thread; parsing happens outside the lock.
RegisterResult register_font(std::vector<uint8_t> data);

struct RegisteredSince {
  uint64_t generation = 0;
  std::size_t count = 0;
  std::vector<FontBlobRef> blobs;  // registry entries from `seen` on
};

// Under the registry's lock: the generation, the number of registered blobs and the blobs from
// position `seen` to the end.
RegisteredSince registered_since(std::size_t seen);

// The registry's generation without taking the lock; moves whenever a font is added.
uint64_t generation();

// True for exactly one caller per process: whoever logs the one warning about glyphs that could
// not be drawn (text, text inputs and terminals share it).
bool claim_glyph_warning();

}  // namespace fonts
}  // namespace engine_render
