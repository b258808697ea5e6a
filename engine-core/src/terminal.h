// The screen model of a terminal node: a grid of cells, the palette that resolves their colours,
// the cursor and the pointer selection. The shell session rewrites it; the renderer reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine-core/src/color.h"

namespace engine_core {

class Tree;
struct NodeId;

struct TerminalDefaultColor {
  friend bool operator==(const TerminalDefaultColor&, const TerminalDefaultColor&) = default;
};

// An index into the 256-colour set: 16 palette colours, the 6x6x6 cube, the grey ramp.
struct TerminalIndexedColor {
  uint8_t index = 0;
  friend bool operator==(const TerminalIndexedColor&, const TerminalIndexedColor&) = default;
};

// A cell colour; an RGB colour is a `Color` with alpha 1.
using TerminalColor = std::variant<TerminalDefaultColor, TerminalIndexedColor, Color>;

// Marks a cell can carry after its character (a base and five marks, as the emulator keeps).
inline constexpr std::size_t kMaxCellMarks = 5;

struct TerminalCell {
  char32_t ch = U' ';
  // Combining marks drawn on `ch`, in order, ending at the first 0. Empty when the cluster
  // composes to one precomposed character, which then stands in `ch`.
  std::array<char32_t, kMaxCellMarks> marks{};
  // Columns the character takes: 1; 2 for a wide character; 0 for the cell a wide character
  // covers to the right of its own, which holds no text.
  uint8_t width = 1;
  TerminalColor foreground;
  TerminalColor background;
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;

  // The cell's text: its character and marks, nothing for a wide character's second cell.
  void append_text(std::string& out) const;

  friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

struct TerminalPalette {
  std::array<Color, 16> ansi;
  Color foreground;
  Color background;
  Color cursor;
  Color selection;

  static TerminalPalette make_default();
  Color foreground_of(const TerminalColor& color) const;
  Color background_of(const TerminalColor& color) const;

  friend bool operator==(const TerminalPalette&, const TerminalPalette&) = default;
};

// Colours 16 to 255 of the 256-colour set, which no palette overrides; 0 to 15 come from `ansi`.
Color extended_terminal_color(uint8_t index);

struct GridPos {
  uint16_t row = 0;
  uint16_t col = 0;
  friend auto operator<=>(const GridPos&, const GridPos&) = default;
};

struct TerminalState {
  std::vector<TerminalCell> cells;  // rows x cols, row-major
  std::string font_family;
  TerminalPalette palette;
  float font_size = 0;
  std::optional<GridPos> selection_start;
  std::optional<GridPos> selection_end;  // the end that moves with the pointer
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;  // on the live screen
  bool cursor_visible = true;
  // Lines the view is scrolled back into the history: the live screen starts this many rows
  // down, so the cursor is drawn at `cursor_row` + `view_offset` when that row is in the grid.
  std::size_t view_offset = 0;
  // The shell session behind the grid, owned by the node: freeing the node hangs it up.
  std::shared_ptr<void> session;

  static TerminalState make(uint16_t cols, uint16_t rows, std::string font_family, float font_size);

  // Keeps the overlapping top-left cells and clamps the cursor; the selection stays as it was.
  void resize_grid(uint16_t new_cols, uint16_t new_rows);

  // Every grid row without trailing white space, joined by "\n".
  std::string screen_text() const;

  // The text between the ordered selection ends, or nothing for an unset or empty selection.
  std::optional<std::string> selected_text() const;
};

// Tree-level selection operations; each marks the tree dirty. A stale id or a node of another
// kind gives false or nothing.
bool set_terminal_selection_start(Tree& tree, NodeId node, uint16_t row, uint16_t col);
bool extend_terminal_selection(Tree& tree, NodeId node, uint16_t row, uint16_t col);
std::optional<std::string> terminal_selected_text(const Tree& tree, NodeId node);

}  // namespace engine_core
