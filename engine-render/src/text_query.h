// Caret, selection and hit-test queries over a laid-out text, in the layout's own coordinates
// (origin at the top-left of the first line) and aware of mixed directions. Offsets are byte
// offsets into the layout's text; one inside a character is moved back to its start, one past
// the end is read as the end.
#pragma once

#include <cstddef>
#include <vector>

#include "engine-core/src/geometry.h"
#include "engine-render/src/text_layout.h"

namespace engine_render {

// The character start at or before `offset`, at most the text's length.
std::size_t snap_to_char_boundary(const TextLayout& layout, std::size_t offset);

// The line that shows a caret at `offset`: where a line ends by wrapping, the offset of its end
// belongs to the next line.
std::size_t line_at_offset(const TextLayout& layout, std::size_t offset);

// The caret at `offset`: `width` wide, as tall as its line, its left edge at the caret position.
// A caret after a line break stands at the start of the next line.
engine_core::Rect caret_rect(const TextLayout& layout, std::size_t offset, float width);

// Rectangles covering the text between two offsets (in either order), one per visual stretch
// and line, as tall as their line, left to right and top to bottom. Empty for an empty range.
std::vector<engine_core::Rect> selection_rects(const TextLayout& layout, std::size_t from,
                                               std::size_t to);

// The caret position (a byte offset on a grapheme boundary) nearest to a point. Points above the
// text hit the first line, below it the last; points beside a line hit its nearest end.
std::size_t hit_test(const TextLayout& layout, double x, double y);

}  // namespace engine_render
