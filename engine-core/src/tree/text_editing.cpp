// Editing a text field: the keys dispatch routes to the focused field, caret placement and drag
// selection from the pointer, clipboard selection, and asking for the caret to be kept in view.
// Positions are byte offsets that never split a UTF-8 character; offsets from outside are clamped
// back.
#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "engine-core/src/strings.h"
#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character; any other byte starts one, so a position
// before such a byte is a boundary.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Clamped to the text, then moved back to the start of the character it falls in.
std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  // The end of the text is itself a boundary, so an offset past it stops there. Inside a two-byte
  // character starting at 4, position 5 goes back to 4.
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation(text[pos])) --pos;
  return pos;
}

// Steps over one code point, not over a whole cluster of combining marks; at the end it stays put.
// In "aé", three bytes long, 1 goes to 3.
std::size_t next_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  ++pos;
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

// The reverse of `next_boundary`: in "aé" 3 goes back to 1, and 0 stays 0.
std::size_t prev_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

// Brings caret and anchor back onto boundaries of the current text, which may have been
// replaced since they were set.
void normalize(TextFieldState& field) {
  field.caret = floor_boundary(field.text, field.caret);
  if (field.anchor) field.anchor = floor_boundary(field.text, *field.anchor);
}

// Unlike `floor_boundary` this only tests: the end of the text is a boundary, anything beyond it
// is not.
bool on_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && !is_continuation(text[pos]));
}

using Folds = std::span<const ByteRange>;

// The fold with start < pos <= end: a position inside it, or at its end, is drawn after its mark.
const ByteRange* fold_before(Folds folds, std::size_t pos) {
  // The binary search needs folds sorted and disjoint, as `folds_in_effect` returns them; then
  // only the last one that starts before `pos` can reach it. For a fold [2, 6), positions 3 to 6
  // match and 2 does not.
  auto it = std::partition_point(folds.begin(), folds.end(),
                                 [&](const ByteRange& f) { return f.start < pos; });
  if (it == folds.begin() || pos > std::prev(it)->end) return nullptr;
  return &*std::prev(it);
}

// The fold with start <= pos < end: the one that hides the character at pos.
const ByteRange* fold_over(Folds folds, std::size_t pos) {
  // The mirror case, with the start included and the end left out: for a fold [2, 6), positions 2
  // to 5 match and 6 does not.
  auto it = std::partition_point(folds.begin(), folds.end(),
                                 [&](const ByteRange& f) { return f.start <= pos; });
  if (it == folds.begin() || pos >= std::prev(it)->end) return nullptr;
  return &*std::prev(it);
}

// Walks a line as drawn one character at a time, a fold being one character.
class DrawnWalk {
 public:
  // `from` must not lie inside a fold, because the walk only recognises a fold when it stands
  // exactly on its start; the starts of drawn lines meet this.
  DrawnWalk(std::string_view text, Folds folds, std::size_t from)
      : text_(text),
        pos_(from),
        fold_(std::partition_point(folds.begin(), folds.end(),
                                   [&](const ByteRange& f) { return f.start < from; })),
        folds_end_(folds.end()) {}
  std::size_t pos() const { return pos_; }
  // With a fold [2, 6) in plain ASCII text the positions run 0, 1, 2, 6, 7. At the end of the text
  // a step no longer moves, so callers bound their loops themselves.
  void step() {
    if (fold_ != folds_end_ && fold_->start == pos_) {
      pos_ = fold_->end;
      ++fold_;
    } else {
      pos_ = next_boundary(text_, pos_);
    }
  }

 private:
  // The walk keeps views and iterators only; the text and the folds must outlive it.
  std::string_view text_;
  std::size_t pos_;
  Folds::iterator fold_;
  Folds::iterator folds_end_;
};

// A caret that lands inside a folded range goes to the range's end.
std::size_t adjust_for_folds(const TextFieldState& field, std::size_t pos) {
  const std::vector<ByteRange> folds = Tree::folds_in_effect(field.text, field.folded_ranges);
  // A position already at the fold's end matches too and is left as it is; one at the fold's start
  // does not match and stays before the mark.
  if (const ByteRange* fold = fold_before(folds, pos)) pos = fold->end;
  return floor_boundary(field.text, pos);
}

// Without shift an existing selection collapses to one of its ends and the key does nothing
// more; true when that happened.
bool collapse(TextFieldState& field, bool shift, bool to_smaller) {
  // With anchor 2 and caret 7, a key to the smaller side puts the caret at 2, the other at 7.
  if (shift || !field.anchor) return false;
  const std::size_t a = *field.anchor;
  field.caret = to_smaller ? std::min(a, field.caret) : std::max(a, field.caret);
  field.anchor.reset();
  return true;
}

// Must run before the caret moves, since the old caret becomes the fixed end of the selection. An
// anchor already set is kept, so repeated shifted keys grow the same selection.
void extend(TextFieldState& field, bool shift) {
  if (shift && !field.anchor) field.anchor = field.caret;
}

}  // namespace

// Keeps the ranges that can be drawn, in the order given: empty or reversed ones, those past the
// text, those that split a character and those that start before the last kept one ends are
// dropped. Of [2, 6), [4, 8) and [8, 9) the first and third remain. The result is sorted and
// disjoint, which the fold searches depend on.
std::vector<ByteRange> Tree::folds_in_effect(std::string_view text, Folds ranges) {
  std::vector<ByteRange> out;
  std::size_t reached = 0;
  for (const ByteRange& r : ranges) {
    if (r.start < reached || r.start >= r.end || r.end > text.size() ||
        !on_boundary(text, r.start) || !on_boundary(text, r.end)) {
      continue;
    }
    out.push_back(r);
    reached = r.end;
  }
  return out;
}

std::size_t Tree::line_start(std::string_view text, std::size_t position, Folds folds) {
  position = std::min(position, text.size());
  for (;;) {
    // The search starts one before the position, so a break right at the position counts as the
    // end of this line. In "ab\ncd" position 2 gives 0 and position 3 gives 3.
    const std::size_t brk = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
    const std::size_t start = brk == std::string_view::npos ? 0 : brk + 1;
    // A line break inside a fold does not end the line the fold is drawn in.
    const ByteRange* fold = fold_before(folds, start);
    if (!fold) return start;
    // Goes on from before the fold. Its start lies below the one just found, so the loop always
    // ends. In "a\nb\nc" with a fold [2, 4), position 5 first finds 4, then moves back to 2.
    position = fold->start;
  }
}

std::size_t Tree::line_end(std::string_view text, std::size_t position, Folds folds) {
  position = std::min(position, text.size());
  for (;;) {
    const std::size_t brk = text.find('\n', position);
    const std::size_t end = brk == std::string_view::npos ? text.size() : brk;
    // A break hidden by a fold is skipped by searching on from the fold's end, so the line runs to
    // the first break that is drawn, or to the end of the text.
    const ByteRange* fold = fold_over(folds, end);
    if (!fold) return end;
    position = fold->end;
  }
}

// Counts drawn characters from the start of the drawn line to the position. With a fold [2, 4) on
// a line that starts at 2, position 5 is column 2: one for the fold, one for the character after
// it. A position inside the fold is column 1.
std::size_t Tree::real_column(std::string_view text, std::size_t position, Folds folds) {
  position = std::min(position, text.size());
  DrawnWalk walk(text, folds, line_start(text, position, folds));
  std::size_t column = 0;
  for (; walk.pos() < position; ++column) walk.step();
  return column;
}

// Finds the position at `column` on the drawn line above or below; nullopt means there is no such
// line.
std::optional<std::size_t> Tree::move_to_line(std::string_view text, std::size_t position, bool up,
                                              std::size_t column, Folds folds) {
  std::size_t start;
  if (up) {
    const std::size_t here = line_start(text, position, folds);
    if (here == 0) return std::nullopt;
    // `here - 1` is the line break that ends the previous line, so the start found from it is that
    // line's start.
    start = line_start(text, here - 1, folds);
  } else {
    const std::size_t end = line_end(text, position, folds);
    if (end == text.size()) return std::nullopt;
    start = end + 1;
  }
  const std::size_t end = line_end(text, start, folds);
  DrawnWalk walk(text, folds, start);
  // A shorter line stops the walk at its end: from column 3 in "abc\nd" going down lands at 5,
  // after the "d".
  for (std::size_t i = 0; i < column && walk.pos() < end; ++i) walk.step();
  return walk.pos();
}

std::optional<TextEdit> Tree::delete_selection(TextFieldState& field) {
  if (!field.anchor) return std::nullopt;
  normalize(field);
  const std::size_t a = *field.anchor;
  // The anchor goes even when the selection turns out empty, so a nullopt result still leaves the
  // field without a selection.
  field.anchor.reset();
  if (a == field.caret) return std::nullopt;
  const std::size_t lo = std::min(a, field.caret), hi = std::max(a, field.caret);
  TextEdit edit = field.text.erase(lo, hi - lo);
  field.caret = lo;
  field.sticky_column.reset();
  return edit;
}

// Puts text in place of the selection, or at the caret when there is none, and leaves the caret
// after it. Insertion keys go through here, so typing over a selection is a single edit.
TextEdit Tree::replace_selection(TextFieldState& field, std::string_view with) {
  normalize(field);
  std::size_t lo = field.caret, hi = field.caret;
  if (field.anchor) {
    lo = std::min(*field.anchor, field.caret);
    hi = std::max(*field.anchor, field.caret);
    field.anchor.reset();
    if (lo != hi) field.sticky_column.reset();
  }
  TextEdit edit = field.text.replace(lo, hi - lo, with);
  field.caret = lo + with.size();
  return edit;
}

// Applies one key to a text field. nullopt means the field does not take the key; `outcome::None`
// means it did, without changing the text.
std::optional<DispatchOutcome> Tree::dispatch_text_field_key(NodeId node, uint8_t key, bool shift) {
  Node* n = get_mut(node);
  auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  if (!field) return std::nullopt;
  dirty = true;
  normalize(*field);
  // The remembered column lasts only through a run of Up and Down; any other key makes the next
  // vertical move start from the caret's real column.
  if (key != key::kArrowUp && key != key::kArrowDown) field->sticky_column.reset();

  auto insert = [&](std::string_view s) -> DispatchOutcome {
    return outcome::TextChanged{replace_selection(*field, s), node};
  };
  const bool multiline = field->multiline;

  switch (key) {
    case key::kTab:
      // A single-line field gives Tab back to the caller, while Enter below is consumed without
      // effect.
      if (!multiline) return std::nullopt;
      return insert("\t");
    case key::kEnter:
      if (!multiline) return outcome::None{};
      return insert("\n");
    case key::kSpace:
      return insert(" ");
    case key::kBackspace:
    case key::kDelete: {
      // With a non-empty selection both keys remove just that and no neighbouring character.
      if (auto edit = delete_selection(*field)) return outcome::TextChanged{*std::move(edit), node};
      const std::size_t at = field->caret;
      if (key == key::kBackspace) {
        if (at == 0) return outcome::None{};
        const std::size_t from = prev_boundary(field->text, at);
        // `at` keeps the old caret for the erase length. A three-byte character before caret 5 is
        // erased from 2, and the caret ends at 2.
        field->caret = from;
        return outcome::TextChanged{field->text.erase(from, at - from), node};
      }
      if (at == field->text.size()) return outcome::None{};
      return outcome::TextChanged{field->text.erase(at, next_boundary(field->text, at) - at), node};
    }
    case key::kArrowLeft:
    case key::kArrowRight: {
      const bool left = key == key::kArrowLeft;
      if (collapse(*field, shift, left)) return outcome::None{};
      extend(*field, shift);
      field->caret = left ? prev_boundary(field->text, field->caret)
                          : next_boundary(field->text, field->caret);
      return outcome::None{};
    }
    case key::kArrowUp:
    case key::kArrowDown: {
      if (!multiline) return outcome::None{};
      const bool up = key == key::kArrowUp;
      if (collapse(*field, shift, up)) {
        field->sticky_column.reset();
        return outcome::None{};
      }
      extend(*field, shift);
      // By the lines as drawn: a fold's own line breaks are no lines to stop on.
      const std::vector<ByteRange> folds = folds_in_effect(field->text, field->folded_ranges);
      // The column is remembered from the first vertical move, so going from column 7 through a
      // line of 3 characters to a long one returns to column 7.
      const std::size_t column =
          field->sticky_column.value_or(real_column(field->text, field->caret, folds));
      field->sticky_column = column;
      // On the first or last line there is no target and the caret stays where it is.
      if (auto target = move_to_line(field->text, field->caret, up, column, folds)) {
        field->caret = *target;
      }
      return outcome::None{};
    }
    case key::kHome:
    case key::kEnd: {
      if (shift) {
        extend(*field, shift);
      } else {
        field->anchor.reset();
      }
      const bool home = key == key::kHome;
      std::size_t target;
      if (multiline && home) {
        // The start of the line as drawn, before any fold drawn in it.
        target = line_start(field->text, field->caret,
                            folds_in_effect(field->text, field->folded_ranges));
      } else if (multiline) {
        // End searches without folds and may find a break hidden inside one; `adjust_for_folds`
        // then moves the caret to that fold's end.
        target = line_end(field->text, field->caret);
      } else {
        target = home ? 0 : field->text.size();
      }
      field->caret = adjust_for_folds(*field, target);
      return outcome::None{};
    }
    default:
      // escape, page_up, page_down and unknown codes belong to dispatch.
      return std::nullopt;
  }
}

bool Tree::select_all_text_field(NodeId node) {
  dirty = true;
  Node* n = get_mut(node);
  auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  if (!field) return false;
  // The anchor is at the start and the caret at the end, so the end of the text is what gets
  // revealed.
  field->anchor = 0;
  field->caret = field->text.size();
  field->sticky_column.reset();
  scroll_text_field_caret_into_view(node);
  return true;
}

// Places the caret from an outside offset, which may be past the text or inside a character, and
// drops any selection. False when the node is not a text field.
bool Tree::set_text_field_cursor(NodeId node, std::size_t offset) {
  dirty = true;
  Node* n = get_mut(node);
  auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  if (!field) return false;
  field->caret = floor_boundary(field->text, offset);
  field->anchor.reset();
  field->sticky_column.reset();
  scroll_text_field_caret_into_view(node);
  return true;
}

bool Tree::extend_text_field_selection(NodeId node, std::size_t offset) {
  dirty = true;
  Node* n = get_mut(node);
  auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  if (!field) return false;
  // Must come first, as the old caret may become the anchor and has to be a boundary of the
  // current text.
  normalize(*field);
  if (!field->anchor) field->anchor = field->caret;
  field->caret = floor_boundary(field->text, offset);
  field->sticky_column.reset();
  scroll_text_field_caret_into_view(node);
  return true;
}

std::optional<std::string> Tree::text_field_selected_text(NodeId node) const {
  const Node* n = get(node);
  const auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  // An obscured field never gives out its text, and since cutting goes through this function, it
  // cannot be cut from either.
  if (!field || field->obscured || !field->anchor) return std::nullopt;
  // A const method cannot normalize the field, so both ends are brought to boundaries in local
  // copies. Ends that meet count as no selection.
  const std::size_t a = floor_boundary(field->text, *field->anchor);
  const std::size_t c = floor_boundary(field->text, field->caret);
  if (a == c) return std::nullopt;
  const std::size_t lo = std::min(a, c);
  return field->text.substr(lo, std::max(a, c) - lo);
}

std::optional<std::string> Tree::cut_text_field_selection(NodeId node) {
  dirty = true;
  std::optional<std::string> selected = text_field_selected_text(node);
  if (!selected) return std::nullopt;
  // Runs after the text was copied, and only when there was some, which also proves that the node
  // is a text field.
  delete_selection(kind_get<TextFieldState>(get_mut(node)->kind));
  scroll_text_field_caret_into_view(node);
  return selected;
}

// Only leaves a request in the field's state; no scrolling happens here. Single-line fields are
// left alone.
void Tree::scroll_text_field_caret_into_view(NodeId node) {
  Node* n = get_mut(node);
  auto* field = n ? kind_if<TextFieldState>(&n->kind) : nullptr;
  if (!field || !field->multiline) return;
  dirty = true;
  field->reveal_caret = true;
}

}  // namespace engine_core
