// The drawing half of text: text nodes, text inputs (display text with folds, substitution and
// preedit; placeholder, selection, syntax colours and caret) and terminal grids, painted into a
// vector scene from the text renderer's layouts; plus the hit tests that map points back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine-core/src/node.h"
#include "engine-render/src/text_renderer.h"
#include "engine-render/vector/scene.h"

namespace engine_render {

// Hands the text engine's faces to the scene as shared font bytes. Faces compiled into the
// module are copied once per table; registered faces are shared without a copy.
class SceneFonts {
 public:
  vector::Font font(const FontBlobRef& blob, uint32_t face_index);

 private:
  std::unordered_map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> copies_;
};

// A text-engine run as a scene run, moved by (dx, dy), in `color`.
vector::GlyphRun scene_glyph_run(SceneFonts& fonts, const GlyphRun& run, vector::Color color,
                                 double dx, double dy);

// Logs, once per process for all text, that glyphs could not be drawn; later calls are silent.
void warn_glyphs_not_drawn(std::string_view error);

// A text node with its kept lines, clipped as its options ask, in the scene's current transform.
void draw_text_node(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                    const engine_core::TextContent& content, const TextDrawParams& params,
                    engine_core::NodeId node);

// ---- Text inputs ----

struct FoldSegment {
  bool folded = false;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const FoldSegment&, const FoldSegment&) = default;
};

// The kept and folded pieces of a text of `length` bytes. A range is used only when it starts
// at or after the previous one's end, is not empty and ends within the text.
std::vector<FoldSegment> fold_segments(std::size_t length,
                                       std::span<const engine_core::ByteRange> ranges);
// The folded ranges whose ends fall on character boundaries of `text`; ranges left behind by
// an edit inside a character are ignored rather than cutting a character apart.
std::vector<engine_core::ByteRange> usable_folds(std::string_view text,
                                                 std::span<const engine_core::ByteRange> ranges);
// The text with each folded range replaced by "⋯".
std::string elide_folded_ranges(std::string_view text,
                                std::span<const engine_core::ByteRange> ranges);
// An offset of the elided text as an offset of its obscured or whitespace-marked form.
std::size_t to_display_offset(std::string_view elided, std::size_t offset, bool show_whitespace,
                              bool obscured);

// The text a field lays out, and whether it is the source text with the preedit inserted.
struct FieldDisplay {
  std::string text;
  bool composing = false;
  std::size_t caret = 0;  // the caret in the source, on a character boundary
};
FieldDisplay field_display(const engine_core::TextFieldState& field, bool with_preedit);
// A source offset as an offset of the display text.
std::size_t field_display_offset(const engine_core::TextFieldState& field,
                                 const FieldDisplay& display, std::size_t offset);

// Paints a text input: selection, glyphs, preedit underline and, when focused, the caret.
// `params.color` is the field's text colour and the origin its content box less its scroll.
void draw_field(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                const engine_core::TextFieldState& field, const TextDrawParams& params,
                engine_core::NodeId node, bool focused);

// The source byte offset nearest to a node-local point.
std::size_t hit_test_position(TextRenderer& text, const engine_core::TextFieldState& field,
                              const TextDrawParams& params, double x, double y);

// ---- Terminals ----

// Paints the grid's backgrounds, selection, text runs and underlines, and the cursor when the
// node is focused. Only the origin of `params` is used.
void draw_terminal(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                   const engine_core::TerminalState& terminal, const TextDrawParams& params,
                   engine_core::NodeId node, bool focused);

// The (row, column) of the cell under a point relative to the terminal's origin, clamped to
// the grid.
std::pair<uint16_t, uint16_t> terminal_hit_cell(TextRenderer& text,
                                                const engine_core::TerminalState& terminal,
                                                double x, double y);

}  // namespace engine_render
