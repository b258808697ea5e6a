// The node record of one window's tree: its key, kind and kind state, paint values and flags.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine-core/src/access.h"
#include "engine-core/src/animation.h"
#include "engine-core/src/canvas.h"
#include "engine-core/src/color.h"
#include "engine-core/src/field_text.h"
#include "engine-core/src/geometry.h"
#include "engine-core/src/layout/layout.h"
#include "engine-core/src/path.h"
#include "engine-core/src/terminal.h"

namespace engine_core {

// Generational key of a node: slot index plus version. Live versions are odd; 0 never names a
// node, so optional ids can use it for "none".
struct NodeId {
  uint32_t index = 0;
  uint32_t version = 0;

  bool is_none() const { return version == 0; }
  // Packed form: version in the high half, index in the low half.
  uint64_t key() const { return (uint64_t{version} << 32) | index; }
  std::string debug() const;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

struct NodeIdHash {
  std::size_t operator()(NodeId id) const noexcept { return std::hash<uint64_t>{}(id.key()); }
};

struct CornerRadii {
  double top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  friend bool operator==(const CornerRadii&, const CornerRadii&) = default;
};

struct Shadow {
  Color color;
  double offset_x = 0, offset_y = 0, blur = 0, spread = 0;
  friend bool operator==(const Shadow&, const Shadow&) = default;
};

using Shadows = std::vector<Shadow>;

Color interpolate(const Color& from, const Color& to, double t);
Affine interpolate(const Affine& from, const Affine& to, double t);
CornerRadii interpolate(const CornerRadii& from, const CornerRadii& to, double t);
Shadows interpolate(const Shadows& from, const Shadows& to, double t);

struct PaintProperties {
  Animated<Color> fill;
  Animated<double> corner_radius;
  Animated<double> opacity;
  // Out of line: few nodes ever change these from their defaults, which then cost a null
  // pointer each. Read through `->`, written through `edit()`.
  layout::OutOfLine<Animated<Affine>> base_transform;
  layout::OutOfLine<Animated<Color>> stroke_color;
  layout::OutOfLine<Animated<double>> stroke_width;
  layout::OutOfLine<Animated<Shadows>> shadows;
  layout::OutOfLine<Animated<double>> translate_x;
  layout::OutOfLine<Animated<double>> translate_y;
  layout::OutOfLine<Animated<double>> rotation_deg;
  Animated<double> scale;
  layout::OptionalOutOfLine<Animated<CornerRadii>> corner_radii;
  bool clip_children = false;

  TickResult tick(Instant now, std::vector<CompletionHandle>& completions);
};

enum class FontStyle : uint8_t { Normal, Italic };
enum class TextWrap : uint8_t { None, Word };
enum class TextOverflow : uint8_t { Clip, Ellipsis };
enum class TextAlign : uint8_t { Start, Center, End };

struct TextOptions {
  std::optional<std::size_t> max_lines;
  float letter_spacing = 0;
  FontStyle font_style = FontStyle::Normal;
  TextWrap wrap = TextWrap::Word;
  TextOverflow overflow = TextOverflow::Clip;
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

struct TextContent {
  TextOptions options;
  std::string text;
  std::string font_family;
  std::optional<float> line_height;
  float font_weight = 400;
  float font_size = 16;
  TextAlign text_align = TextAlign::Start;
};

enum class ExtentMode : uint8_t { Fixed, SizeHint };

struct ThumbGrab {
  double pointer = 0;  // pointer coordinate along the axis at the press
  double offset = 0;   // scroll offset at the press
};

// A long vertical list of which only the rows near the viewport exist as nodes.
struct VirtualListState {
  ExtentMode extent_mode = ExtentMode::Fixed;
  double item_extent = 0;
  std::optional<ThumbGrab> grab;
  Animated<double> scroll_offset;
  std::size_t item_count = 0;
  std::map<std::size_t, NodeId> materialized;
  std::map<std::size_t, double> resolved_offsets;
};

struct CanvasContent {
  std::vector<DrawCommand> commands;
  HitShape hit_shape;
};

struct SyntaxSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  Color color;
  friend bool operator==(const SyntaxSpan&, const SyntaxSpan&) = default;
};

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// An editable UTF-8 text with caret, selection, IME preedit and its own scroll offsets.
// Positions are byte offsets on character boundaries.
struct TextFieldState {
  std::optional<std::size_t> anchor;
  std::optional<std::size_t> sticky_column;
  Animated<Color> text_color;
  double scroll_y = 0;
  double scroll_x = 0;
  FieldText text;
  std::string font_family;
  Stamped<std::vector<SyntaxSpan>> syntax_spans;
  std::vector<ByteRange> folded_ranges;
  std::string placeholder;
  std::optional<std::string> preedit;
  std::size_t caret = 0;
  std::optional<Color> placeholder_fill;
  std::optional<Color> caret_color;
  std::optional<Color> selection_fill;
  float font_weight = 400;
  float font_size = 16;
  bool multiline = false;
  bool show_whitespace = false;
  bool obscured = false;
  // The caret moved or the text changed under it: the next settling of the scroll offsets,
  // once the text is laid out, brings the caret into view.
  bool reveal_caret = false;
  // What the scroll offsets were last settled with (a hash of the font and the view's size), and
  // where the caret stood in the view then, from its top-left; none when it was out of view.
  // When the font or the size changes, the caret keeps its place in the view, not the offsets.
  uint64_t view_geometry = 0;
  std::optional<Vec2> caret_in_view;

  static TextFieldState make(std::string text, std::string font_family, float font_weight,
                             float font_size);
};

enum class PixelFormat : uint8_t { Rgba8 };
enum class AlphaType : uint8_t { Straight };

// Shared pixel data with a process-unique id, so caches can key on it.
struct ImageData {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgba8;
  AlphaType alpha = AlphaType::Straight;
  std::vector<uint8_t> pixels;

  static std::shared_ptr<const ImageData> make(std::vector<uint8_t> pixels, uint32_t width,
                                               uint32_t height);
};

enum class ContentFit : uint8_t { Cover, Contain, Fill };

struct ImageState {
  std::shared_ptr<const ImageData> image;
  ContentFit fit = ContentFit::Fill;

  static ImageState blank();
};

// Shows its first child through a viewport along one axis.
struct ScrollViewState {
  std::optional<ThumbGrab> grab;
  Animated<double> scroll_offset;
  double scrollbar_width = 4.0;
  double last_reported_offset = 0;
  std::optional<Color> scrollbar_fill;
  bool horizontal = false;
};

struct BoxKind {};
struct ContainerKind {};

// Variants in kind order: Box, Container, Text, VirtualList, Canvas, TextInput, Image, Path,
// Terminal, ScrollView.
using NodeKind =
    std::variant<BoxKind, ContainerKind, TextContent, VirtualListState, CanvasContent,
                 TextFieldState, ImageState, PathState, TerminalState, ScrollViewState>;

enum class KindTag : uint8_t {
  Box,
  Container,
  Text,
  VirtualList,
  Canvas,
  TextInput,
  Image,
  Path,
  Terminal,
  ScrollView
};

inline KindTag kind_tag(const NodeKind& kind) {
  return static_cast<KindTag>(kind.index());
}
std::string_view kind_name(KindTag tag);

namespace detail {
template <typename T, typename V>
struct KindIndex;
template <typename T, typename... A>
struct KindIndex<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(A);
  }();
};
}  // namespace detail

template <typename T>
inline constexpr KindTag kKindTag = static_cast<KindTag>(detail::KindIndex<T, NodeKind>::value);

// A node's kind with its kind state. The state lives out of line, allocated only for the kinds
// that have one: a box or a container, most nodes of a tree, carries a null pointer and its tag.
// Read it with `kind_if`, `kind_get`, `kind_is` and `kind_tag`, as a variant is read.
class Kind {
 public:
  Kind() = default;
  // Converts from the variant or any of its alternatives, as the variant itself does.
  template <typename T>
  requires(std::is_constructible_v<NodeKind, T&&> && !std::is_same_v<std::decay_t<T>, Kind>)
      Kind(T&& kind) {  // NOLINT(google-explicit-constructor)
    NodeKind k(std::forward<T>(kind));
    tag_ = engine_core::kind_tag(k);
    if (tag_ != KindTag::Box && tag_ != KindTag::Container) {
      state_ = std::make_unique<NodeKind>(std::move(k));
    }
  }
  Kind(const Kind& other)
      : state_(other.state_ ? std::make_unique<NodeKind>(*other.state_) : nullptr),
        tag_(other.tag_) {}
  Kind& operator=(const Kind& other) {
    if (this != &other) *this = Kind(other);
    return *this;
  }
  Kind(Kind&&) noexcept = default;
  Kind& operator=(Kind&&) noexcept = default;

  KindTag tag() const { return tag_; }
  // Nothing for the kinds without state.
  const NodeKind* state() const { return state_.get(); }
  template <typename T>
  T* get_if() {
    return const_cast<T*>(std::as_const(*this).get_if<T>());
  }
  template <typename T>
  const T* get_if() const {
    if constexpr (std::is_empty_v<T>) {
      static constexpr T kEmpty{};
      return tag_ == kKindTag<T> ? &kEmpty : nullptr;
    } else {
      return state_ ? std::get_if<T>(state_.get()) : nullptr;
    }
  }

 private:
  std::unique_ptr<NodeKind> state_;
  KindTag tag_ = KindTag::Box;
};

inline KindTag kind_tag(const Kind& kind) {
  return kind.tag();
}
template <typename T>
T* kind_if(Kind* kind) {
  return kind ? kind->get_if<T>() : nullptr;
}
template <typename T>
const T* kind_if(const Kind* kind) {
  return kind ? kind->get_if<T>() : nullptr;
}
// Calls `f` with the kind's state, as `std::visit` does.
template <typename F>
decltype(auto) kind_visit(F&& f, const Kind& kind) {
  if (const NodeKind* state = kind.state()) return std::visit(std::forward<F>(f), *state);
  if (kind.tag() == KindTag::Container) return std::forward<F>(f)(ContainerKind{});
  return std::forward<F>(f)(BoxKind{});
}
template <typename T>
bool kind_is(const Kind& kind) {
  return kind.tag() == kKindTag<T>;
}
// The state of kind `T`; throws `std::bad_variant_access` for another kind.
template <typename T>
T& kind_get(Kind& kind) {
  if (T* state = kind.get_if<T>()) return *state;
  throw std::bad_variant_access();
}
template <typename T>
const T& kind_get(const Kind& kind) {
  if (const T* state = kind.get_if<T>()) return *state;
  throw std::bad_variant_access();
}

enum class WindowRegion : uint8_t { Unset, Drag, None };

enum class Cursor : uint8_t {
  Default,
  Pointer,
  Text,
  Grab,
  Grabbing,
  Move,
  NotAllowed,
  Wait,
  Progress,
  Crosshair,
  Help,
  ColResize,
  RowResize,
  EwResize,
  NsResize,
  NeswResize,
  NwseResize,
  Copy,
  Cell,
  ContextMenu,
  ZoomIn,
  ZoomOut,
  AllScroll
};

std::optional<Cursor> cursor_from_name(std::string_view name);
std::string_view cursor_name(Cursor cursor);

struct Shader;

struct Node {
  AccessData access;
  PaintProperties paint;
  Kind kind;
  std::vector<NodeId> children;
  NodeId id;
  std::shared_ptr<Shader> shader;  // written through `Tree::set_shader` only
  // Next to the small fields below, so that the record carries no padding.
  std::optional<NodeId> parent;
  int32_t z_index = 0;
  bool visible = true;
  bool hit_testable = true;
  WindowRegion window_region = WindowRegion::Unset;
  std::optional<Cursor> cursor;
};

// The completion handles of the node's running animations.
std::vector<CompletionHandle> completion_handles(const Node& node);

// Whether the node shows its children only inside its own box: scroll views, virtual lists and
// nodes that ask for it. Painting and hit testing share the rule, so what cannot be seen cannot
// be hit either.
bool clips_children(const Node& node);
// Whether a point in the node's own coordinates lies inside the clip it gives its children: its
// box of `width` x `height`, the corners rounded by its uniform corner radius (at most half the
// shorter side), the shape it is painted with.
bool inside_child_clip(const Node& node, double width, double height, Vec2 local);

}  // namespace engine_core
