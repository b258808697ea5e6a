// TextRenderer: one per open window and one per measuring thread, used only on its own thread.
// It owns the font collection (built-in faces, then registered fonts), the layout scratch state
// and the caches of node layouts, measured sizes, monospace cell sizes and terminal runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine-core/src/node.h"
#include "engine-core/src/tree/mod.h"
#include "engine-render/src/fonts_collection.h"
#include "engine-render/src/text_layout.h"

namespace engine_render {

struct TextSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const TextSize&, const TextSize&) = default;
};

struct CachedLayout {
  engine_core::TextOptions options;
  std::string text;
  std::string font_family;
  std::optional<float> line_height;
  engine_core::Color base_color;
  float font_weight = 0;
  float font_size = 0;
  float max_width = 0;
  engine_core::TextAlign align = engine_core::TextAlign::Start;
  TextLayout layout;
};

// A shaped run of terminal cells, reused while its text and font stay the same.
struct CachedTerminalRun {
  std::string text;
  std::string font_family;
  float font_weight = 0;
  float font_size = 0;
  TextLayout layout;
};

struct TerminalRunKey {
  engine_core::NodeId node;
  uint16_t row = 0;
  uint16_t column = 0;
  friend bool operator==(const TerminalRunKey&, const TerminalRunKey&) = default;
};

struct TerminalRunKeyHash {
  std::size_t operator()(const TerminalRunKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.node.key() ^ (uint64_t{k.row} << 48) ^
                                 (uint64_t{k.column} << 32));
  }
};

// Where and how a text node is drawn: the text colour, the node-local origin (its left and top
// padding) and the wrap width (its width less its horizontal padding, at least 0).
struct TextDrawParams {
  engine_core::Color color;
  double origin_x = 0;
  double origin_y = 0;
  float max_width = 0;
};

// What drawing a text node paints: glyph runs in node-local coordinates (origin applied), to be
// drawn in order inside `clip` when there is one. Each run's colour is the text colour.
struct TextDrawList {
  std::optional<engine_core::Rect> clip;
  std::vector<GlyphRun> runs;
};

struct FieldLayout;

class TextRenderer {
 public:
  TextRenderer();
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Adds fonts registered since the last look; true when the registry moved (all caches are
  // then cleared). One atomic load when nothing was registered.
  bool sync_registered_fonts();

  // The node's layout through the per-node cache; valid until the next call for that node.
  const TextLayout& shaped_layout(engine_core::NodeId node, std::string_view text,
                                  std::string_view font_family, engine_core::TextAlign align,
                                  float font_weight, float font_size, float max_width,
                                  std::optional<float> line_height,
                                  const engine_core::Color& base_color,
                                  const engine_core::TextOptions& options);

  // The size the text takes when drawn with this style within `max_width` (none: no limit).
  TextSize measure(std::string_view text, const ShapeStyle& style, std::optional<float> max_width);

  // A plain one-style layout (family, weight and size), broken at `max_width`, start-aligned.
  TextLayout build_field_layout(std::string_view text, std::string_view font_family,
                                float font_weight, float font_size, float max_width);

  // The size of one terminal cell: the layout size of "M" at weight 400. Cached per family and
  // size, never evicted except when fonts arrive.
  TextSize monospace_cell_size(std::string_view font_family, float font_size);

  // A terminal run's layout through the run cache (keyed by node, row and first column).
  const TextLayout& terminal_run_layout(engine_core::NodeId node, uint16_t row, uint16_t column,
                                        std::string_view text, std::string_view font_family,
                                        float font_weight, float font_size);

  // A text input's layout, kept from frame to frame (text_field.h brings it up to date).
  FieldLayout& field_layout(engine_core::NodeId node);

  // Drops the cached layouts of nodes that are gone, the kept layouts of nodes no longer text
  // inputs, and terminal runs outside their grid.
  void evict_stale_layouts(const engine_core::Tree& tree);

  // The glyph runs and clip of a text node, laid out through the node's cache.
  TextDrawList draw_text(const engine_core::TextContent& content, const TextDrawParams& params,
                         engine_core::NodeId node);

  // Moves whenever fonts arrive, which may change how any text is laid out.
  uint64_t font_generation() const { return font_generation_; }
  FontCollection& font_context() { return font_context_; }
  LayoutContext& layout_context() { return layout_context_; }
  std::size_t cached_layouts() const { return layouts_.size(); }
  std::size_t cached_cell_sizes() const { return cell_sizes_.size(); }
  std::size_t cached_terminal_runs() const { return terminal_runs_.size(); }

 private:
  struct CellKey {
    std::string family;
    uint32_t size_bits = 0;
    friend bool operator==(const CellKey&, const CellKey&) = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
      return std::hash<std::string>{}(k.family) ^
             (std::size_t{k.size_bits} * 0x9E3779B97F4A7C15ull);
    }
  };

  // Measured sizes by everything that decides them (text, font, size, options, width limit),
  // bit for bit; emptied when full and when fonts arrive.
  static constexpr std::size_t kMaxMeasured = 32768;

  LayoutContext layout_context_;
  FontCollection font_context_;
  std::unordered_map<std::string, TextSize> measured_;
  std::unordered_map<engine_core::NodeId, CachedLayout, engine_core::NodeIdHash> layouts_;
  std::unordered_map<CellKey, TextSize, CellKeyHash> cell_sizes_;
  std::unordered_map<TerminalRunKey, CachedTerminalRun, TerminalRunKeyHash> terminal_runs_;
  std::unordered_map<engine_core::NodeId, std::unique_ptr<FieldLayout>, engine_core::NodeIdHash>
      fields_;
  uint64_t font_generation_ = 0;
  std::size_t fonts_seen_ = 0;
};

}  // namespace engine_render
