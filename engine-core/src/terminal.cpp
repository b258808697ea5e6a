// Terminal screen model: palette resolution, grid resizing, screen and selection text, and the
// tree-level selection operations the pointer and the copy shortcut use.
#include "engine-core/src/terminal.h"

#include "engine-core/src/strings.h"

#include <algorithm>
#include <cstddef>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

Color from_rgb8(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

Color from_hex(uint32_t rgb, uint8_t alpha = 255) {
  return from_rgb8(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                   static_cast<uint8_t>(rgb), alpha);
}

constexpr std::array<uint32_t, 16> kDefaultAnsi = {
    0x1C1C21, 0xDE5959, 0x8CBF66, 0xD9B259, 0x6699E6, 0xBF80D9, 0x66BFCC, 0xCCCCD1,
    0x666B75, 0xF27373, 0xA6D980, 0xF2CC73, 0x8CB2F2, 0xD999F2, 0x8CD9E6, 0xF2F2F7};
constexpr uint32_t kDefaultInk = 0x1C1B1F;
constexpr uint8_t kDefaultCursorAlpha = 128;
constexpr uint8_t kDefaultSelectionAlpha = 77;

// Byte levels of the xterm colour cube's six steps.
constexpr std::array<uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Unicode White_Space, the characters trimmed from the end of each text row.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Columns [from, to) of one row, clipped to the grid, without trailing white space. A wide
// character's second cell adds nothing: the character stands once, in its first cell.
std::string row_text(const TerminalState& state, std::size_t row, std::size_t from,
                     std::size_t to) {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to its last character that is not white space
  if (row < state.rows) {
    to = std::min<std::size_t>(to, state.cols);
    for (std::size_t col = from; col < to; ++col) {
      const TerminalCell& cell = state.cells[row * state.cols + col];
      cell.append_text(out);
      if (cell.width != 0 && !(is_white_space(cell.ch) && cell.marks[0] == 0)) kept = out.size();
    }
  }
  out.resize(kept);
  return out;
}

TerminalState* terminal_of(Tree& tree, NodeId node) {
  Node* record = tree.get_mut(node);
  return record ? kind_if<TerminalState>(&record->kind) : nullptr;
}

}  // namespace

void TerminalCell::append_text(std::string& out) const {
  if (width == 0) return;
  append_utf8(out, ch);
  for (char32_t mark : marks) {
    if (mark == 0) break;
    append_utf8(out, mark);
  }
}

TerminalPalette TerminalPalette::make_default() {
  TerminalPalette palette;
  for (std::size_t i = 0; i < kDefaultAnsi.size(); ++i) palette.ansi[i] = from_hex(kDefaultAnsi[i]);
  palette.foreground = from_hex(kDefaultInk);
  palette.background = {0, 0, 0, 0};
  palette.cursor = from_hex(kDefaultInk, kDefaultCursorAlpha);
  palette.selection = from_hex(kDefaultInk, kDefaultSelectionAlpha);
  return palette;
}

Color extended_terminal_color(uint8_t index) {
  if (index < 16) return from_rgb8(0, 0, 0);
  if (index < 232) {
    const int k = index - 16;
    return from_rgb8(kCubeLevels[k / 36], kCubeLevels[(k / 6) % 6], kCubeLevels[k % 6]);
  }
  const auto level = static_cast<uint8_t>(8 + 10 * (index - 232));
  return from_rgb8(level, level, level);
}

namespace {

Color resolve(const TerminalPalette& palette, const TerminalColor& color, const Color& fallback) {
  if (std::holds_alternative<TerminalDefaultColor>(color)) return fallback;
  if (const Color* rgb = std::get_if<Color>(&color)) return *rgb;
  const uint8_t index = std::get<TerminalIndexedColor>(color).index;
  return index < palette.ansi.size() ? palette.ansi[index] : extended_terminal_color(index);
}

}  // namespace

Color TerminalPalette::foreground_of(const TerminalColor& color) const {
  return resolve(*this, color, foreground);
}

Color TerminalPalette::background_of(const TerminalColor& color) const {
  return resolve(*this, color, background);
}

TerminalState TerminalState::make(uint16_t cols, uint16_t rows, std::string font_family,
                                  float font_size) {
  TerminalState s;
  s.cells.assign(std::size_t{cols} * rows, TerminalCell{});
  s.cols = cols;
  s.rows = rows;
  s.font_family = std::move(font_family);
  s.font_size = font_size;
  s.palette = TerminalPalette::make_default();
  return s;
}

void TerminalState::resize_grid(uint16_t new_cols, uint16_t new_rows) {
  std::vector<TerminalCell> grid(std::size_t{new_cols} * new_rows, TerminalCell{});
  const std::size_t keep_rows = std::min(rows, new_rows);
  const std::size_t keep_cols = std::min(cols, new_cols);
  for (std::size_t row = 0; row < keep_rows; ++row) {
    const auto from = cells.begin() + static_cast<std::ptrdiff_t>(row * cols);
    std::copy(from, from + static_cast<std::ptrdiff_t>(keep_cols),
              grid.begin() + static_cast<std::ptrdiff_t>(row * new_cols));
  }
  cells = std::move(grid);
  cols = new_cols;
  rows = new_rows;
  cursor_col = cols == 0 ? 0 : std::min<uint16_t>(cursor_col, cols - 1);
  cursor_row = rows == 0 ? 0 : std::min<uint16_t>(cursor_row, rows - 1);
}

std::string TerminalState::screen_text() const {
  std::string out;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) out += '\n';
    out += row_text(*this, row, 0, cols);
  }
  return out;
}

std::optional<std::string> TerminalState::selected_text() const {
  if (!selection_start || !selection_end || *selection_start == *selection_end) return std::nullopt;
  const GridPos lo = std::min(*selection_start, *selection_end);
  const GridPos hi = std::max(*selection_start, *selection_end);
  std::string out;
  for (std::size_t row = lo.row; row <= hi.row; ++row) {
    if (row > lo.row) out += '\n';
    const std::size_t from = row == lo.row ? lo.col : 0;
    const std::size_t to = row == hi.row ? hi.col : cols;
    out += row_text(*this, row, from, to);
  }
  return out;
}

bool set_terminal_selection_start(Tree& tree, NodeId node, uint16_t row, uint16_t col) {
  tree.dirty = true;
  TerminalState* state = terminal_of(tree, node);
  if (!state) return false;
  state->selection_start = GridPos{row, col};
  state->selection_end = GridPos{row, col};
  return true;
}

bool extend_terminal_selection(Tree& tree, NodeId node, uint16_t row, uint16_t col) {
  tree.dirty = true;
  TerminalState* state = terminal_of(tree, node);
  if (!state) return false;
  if (!state->selection_start) state->selection_start = GridPos{row, col};
  state->selection_end = GridPos{row, col};
  return true;
}

std::optional<std::string> terminal_selected_text(const Tree& tree, NodeId node) {
  const Node* record = tree.get(node);
  const auto* state = record ? kind_if<TerminalState>(&record->kind) : nullptr;
  return state ? state->selected_text() : std::nullopt;
}

}  // namespace engine_core
