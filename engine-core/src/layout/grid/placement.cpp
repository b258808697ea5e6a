// Grid item placement: resolving line and span placements, the auto-placement algorithm in row
// or column flow, sparse or dense, and the implicit tracks it creates.
#include <algorithm>
#include <map>

#include "engine-core/src/layout/grid/grid.h"

namespace engine_core::layout::detail::grid {

namespace {

// Placement on one axis in the explicit grid's numbering: line 0 is the explicit grid's first
// line; negative lines lie in the implicit grid before it.
struct AxisPlacement {
  bool definite = false;
  int start = 0;
  int span = 1;
  int end() const { return start + span; }
};

int clamp_line(long v) {
  return static_cast<int>(std::clamp<long>(v, -kMaxTracks, kMaxTracks));
}
int clamp_span(long v) {
  return static_cast<int>(std::clamp<long>(v, 1, kMaxTracks));
}

int line_coordinate(int line, int explicit_count) {
  // https://www.w3.org/TR/css-grid-1/#line-placement
  // "Contributes the Nth grid line to the grid item's placement. If a negative integer is given,
  // it instead counts in reverse, starting from the end edge of the explicit grid."
  return clamp_line(line > 0 ? static_cast<long>(line) - 1
                             : static_cast<long>(explicit_count) + 1 + line);
}

AxisPlacement resolve_axis(const Line<GridPlacement>& p, int explicit_count) {
  using Kind = GridPlacement::Kind;
  auto span_value = [](const GridPlacement& g) { return clamp_span(g.value); };
  auto is_line = [](const GridPlacement& g) { return g.kind == Kind::Line && g.value != 0; };
  AxisPlacement r;
  if (is_line(p.start)) {
    r.definite = true;
    r.start = line_coordinate(p.start.value, explicit_count);
    if (is_line(p.end)) {
      int end = line_coordinate(p.end.value, explicit_count);
      // https://www.w3.org/TR/css-grid-1/#grid-placement-errors
      // "If the placement for a grid item contains two lines, and the start line is further
      // end-ward than the end line, swap the two lines. If the start line is equal to the end
      // line, remove the end line."
      if (end < r.start) std::swap(end, r.start);
      r.span = std::max(end - r.start, 1);
    } else if (p.end.kind == Kind::Span) {
      r.span = span_value(p.end);
    }
    return r;
  }
  if (is_line(p.end)) {
    r.definite = true;
    int end = line_coordinate(p.end.value, explicit_count);
    r.span = p.start.kind == Kind::Span ? span_value(p.start) : 1;
    r.start = clamp_line(static_cast<long>(end) - r.span);
    r.span = std::max(end - r.start, 1);
    return r;
  }
  // "If the placement contains two spans, remove the one contributed by the end grid-placement
  // property." An auto-placed item keeps its span.
  if (p.start.kind == Kind::Span) {
    r.span = span_value(p.start);
  } else if (p.end.kind == Kind::Span) {
    r.span = span_value(p.end);
  }
  return r;
}

// Occupied cells: short items are kept per line of the major axis (rows in row flow) as
// minor-axis intervals, tall ones as rectangles, so that memory stays proportional to the items.
// AD-HOC: after a fixed amount of checking, placement stops avoiding overlaps, so that hostile
// grids (thousands of items spanning thousands of lines, dense flow) still finish quickly.
class Occupancy {
 public:
  bool overlaps(int major, int major_span, int minor, int minor_span) {
    if (work_ > kWorkBudget) return false;
    for (auto it = rows_.lower_bound(major); it != rows_.end() && it->first < major + major_span;
         ++it) {
      work_ += it->second.size() + 1;
      for (const Line<int>& iv : it->second) {
        if (iv.start < minor + minor_span && minor < iv.end) return true;
      }
    }
    work_ += tall_.size();
    for (const Rect& r : tall_) {
      if (r.major.start < major + major_span && major < r.major.end &&
          r.minor.start < minor + minor_span && minor < r.minor.end) {
        return true;
      }
    }
    return false;
  }
  void occupy(int major, int major_span, int minor, int minor_span) {
    if (major_span > kShortSpan) {
      tall_.push_back({{major, major + major_span}, {minor, minor + minor_span}});
      return;
    }
    for (int m = major; m < major + major_span; ++m)
      rows_[m].push_back({minor, minor + minor_span});
  }

 private:
  static constexpr int kShortSpan = 16;
  static constexpr std::size_t kWorkBudget = 20'000'000;
  struct Rect {
    Line<int> major;
    Line<int> minor;
  };
  std::map<int, std::vector<Line<int>>> rows_;
  std::vector<Rect> tall_;
  std::size_t work_ = 0;
};

struct Placed {
  AxisPlacement major;
  AxisPlacement minor;
  bool done = false;
};

// Grids with more tracks than this keep the empty stretches that repeat a pattern as runs;
// smaller ones keep every track.
constexpr int kRunsAbove = 1024;

// Creates the tracks [lo, hi) of one axis (the explicit grid's first track being 0), keeping
// every stretch that repeats the same sizes at least twice and that no item's span `spans`
// (relative to `lo`) or absolutely positioned child's line `lines` touches as a run.
void build_tracks(std::vector<GridTrack>& out, std::vector<TrackRun>& runs,
                  const ExplicitTracks& ex, const std::vector<TrackSize>& auto_tracks, int lo,
                  int hi, const std::vector<Line<int>>& spans,
                  const std::vector<Line<GridPlacement>>& lines) {
  out.clear();
  runs.clear();
  const int count = hi - lo;
  // Tracks that must stay single, as [start, end) stretches.
  std::vector<Line<int>> touched;
  const bool compress = count > kRunsAbove;
  if (!compress) out.reserve(static_cast<std::size_t>(count));
  if (compress) {
    touched = spans;
    touched.push_back({0, 1});
    touched.push_back({count - 1, count});
    for (const Line<GridPlacement>& l : lines) {
      auto r = resolve_absolute_lines(l, -lo, ex.count, count);
      for (std::optional<int> line : {r.start, r.end}) {
        if (line) touched.push_back({std::max(*line - 1, 0), std::min(*line + 1, count)});
      }
    }
    std::sort(touched.begin(), touched.end(),
              [](const Line<int>& a, const Line<int>& b) { return a.start < b.start; });
  }
  std::size_t next_touched = 0;
  int touched_until = 0;  // the tracks before this are touched
  // A stretch [start, end) of the grid whose track `start + i` has the size `size_at(i)` and
  // comes from the entry `definition + i % period` of its track list; both repeat every `period`
  // tracks.
  auto stretch = [&](int start, int end, int period, int definition, bool fit, auto size_at) {
    auto emit = [&](int i, bool collapsed) {
      GridTrack t;
      t.given = size_at(i);
      t.collapsed = collapsed;
      t.definition = definition + i % period;
      out.push_back(t);
    };
    int at = start;
    while (at < end) {
      while (next_touched < touched.size() && touched[next_touched].start <= at) {
        touched_until = std::max(touched_until, touched[next_touched].end);
        ++next_touched;
      }
      int free_until = next_touched < touched.size() ? touched[next_touched].start : count;
      if (!compress || at < touched_until) {
        int until = compress ? std::min(touched_until, end) : end;
        for (; at < until; ++at) emit(at - start, fit);
        continue;
      }
      int until = std::min(free_until, end);
      int times = (until - at) / period;
      if (times >= 2) {
        runs.push_back({static_cast<int>(out.size()), period, times, at});
        for (int i = 0; i < period; ++i) {
          emit(at - start + i, fit);
          out.back().repeat = times;
        }
        out[static_cast<std::size_t>(runs.back().track)].run_length = period;
        at += period * times;
      }
      for (; at < until; ++at) emit(at - start, fit);
    }
  };
  const int auto_period = std::max<int>(static_cast<int>(auto_tracks.size()), 1);
  const int explicit_start = -lo;
  // Entries: the template's from 0, the implicit ones before and after the explicit grid below 0.
  stretch(0, std::min(explicit_start, count), auto_period, -2 * auto_period, false,
          [&](int i) { return implicit_track_size(auto_tracks, i + lo); });
  int at = explicit_start;
  for (const ExplicitTracks::Piece& piece : ex.pieces) {
    int end = at + piece.length * piece.times;
    stretch(at, end, piece.length, static_cast<int>(piece.first), piece.auto_fit, [&](int i) {
      return ex.sizes[piece.first + static_cast<std::size_t>(i % piece.length)];
    });
    at = end;
  }
  stretch(at, count, auto_period, -auto_period, false,
          [&](int i) { return implicit_track_size(auto_tracks, i); });
}

}  // namespace

int kept_line(const std::vector<TrackRun>& runs, int line) {
  // The last run that starts before the line; the line lies at or after its end.
  auto after = std::upper_bound(runs.begin(), runs.end(), line,
                                [](int l, const TrackRun& r) { return l <= r.line; });
  if (after == runs.begin()) return line;
  const TrackRun& r = *(after - 1);
  int run_end = r.line + r.length * r.times;
  if (line < run_end) return r.track;  // only a run's first line is asked for inside it
  return r.track + r.length + (line - run_end);
}

int grid_track_count(const GridContainer& gc, Axis axis) {
  int count = static_cast<int>(gc.tracks(axis).size());
  for (const TrackRun& r : gc.runs(axis)) count += r.length * (r.times - 1);
  return count;
}

void place_grid_items(
    GridContainer& gc, const ExplicitTracks& columns, const ExplicitTracks& rows,
    const std::vector<std::pair<Line<GridPlacement>, Line<GridPlacement>>>& absolute) {
  // https://www.w3.org/TR/css-grid-1/#auto-placement-algo
  const Style& s = *gc.style;
  bool row_flow = s.grid->grid_auto_flow == GridAutoFlow::Row ||
                  s.grid->grid_auto_flow == GridAutoFlow::RowDense;
  bool dense = s.grid->grid_auto_flow == GridAutoFlow::RowDense ||
               s.grid->grid_auto_flow == GridAutoFlow::ColumnDense;
  int explicit_columns = columns.count;
  int explicit_rows = rows.count;
  int explicit_major = row_flow ? explicit_rows : explicit_columns;
  int explicit_minor = row_flow ? explicit_columns : explicit_rows;

  std::vector<Placed> placed(gc.items.size());
  for (std::size_t i = 0; i < gc.items.size(); ++i) {
    const Style& is = *gc.items[i].style;
    AxisPlacement column = resolve_axis(is.grid->grid_column, explicit_columns);
    AxisPlacement row = resolve_axis(is.grid->grid_row, explicit_rows);
    placed[i].major = row_flow ? row : column;
    placed[i].minor = row_flow ? column : row;
  }

  Occupancy occupancy;
  int major_lo = 0, major_hi = explicit_major;
  int minor_lo = 0, minor_hi = explicit_minor;
  auto settle = [&](Placed& p) {
    occupancy.occupy(p.major.start, p.major.span, p.minor.start, p.minor.span);
    p.done = true;
    major_lo = std::min(major_lo, p.major.start);
    major_hi = std::max(major_hi, p.major.end());
    minor_lo = std::min(minor_lo, p.minor.start);
    minor_hi = std::max(minor_hi, p.minor.end());
  };

  // "1. Position anything that's not auto-positioned."
  for (Placed& p : placed) {
    if (p.major.definite && p.minor.definite) settle(p);
  }

  // "2. Process the items locked to a given row. For each grid item with a definite row
  // position, in order: sparse: Set the column-start line of its placement to the earliest
  // (smallest positive index) line index that ensures this item's grid area will not overlap
  // any occupied grid cells and that is past any grid items previously placed in this row by this
  // step. dense: Set the column-start line of its placement to the earliest (smallest positive
  // index) line index that ensures this item's grid area will not overlap any occupied grid
  // cells."
  // The columns searched start at the implicit grid's first line, which definite column
  // positions of every item may already have moved before the explicit grid.
  for (const Placed& p : placed) {
    if (p.minor.definite) minor_lo = std::min(minor_lo, p.minor.start);
  }
  std::map<int, int> row_cursor;
  for (Placed& p : placed) {
    if (p.done || !p.major.definite || p.minor.definite) continue;
    auto cursor = row_cursor.find(p.major.start);
    int start = dense || cursor == row_cursor.end() ? minor_lo : std::max(minor_lo, cursor->second);
    while (start < kMaxTracks &&
           occupancy.overlaps(p.major.start, p.major.span, start, p.minor.span)) {
      ++start;
    }
    p.minor.start = clamp_line(start);
    row_cursor[p.major.start] = p.minor.end();
    settle(p);
  }

  // "3. Determine the columns in the implicit grid." Definite column positions and the widest
  // span among the items without one widen it.
  for (const Placed& p : placed) {
    if (p.minor.definite) {
      minor_lo = std::min(minor_lo, p.minor.start);
      minor_hi = std::max(minor_hi, p.minor.end());
    } else {
      minor_hi = std::max(minor_hi, minor_lo + p.minor.span);
    }
  }

  // "4. Position the remaining grid items. The auto-placement cursor defines the current
  // insertion point in the grid, specified as a pair of row and column grid lines. Initially the
  // auto-placement cursor is set to the start-most row and column lines in the implicit grid."
  int cursor_major = major_lo;
  int cursor_minor = minor_lo;
  for (Placed& p : placed) {
    if (p.done) continue;
    if (p.minor.definite) {
      // "If the item has a definite column position: sparse: Set the column position of the
      // cursor to the grid item's column-start line. If this is less than the previous column
      // position of the cursor, increment the row position by 1. dense: Set the row position of
      // the cursor to the start-most row line in the implicit grid. Set the column position of
      // the cursor to the grid item's column-start line." Then "Increment the cursor's row
      // position until a value is found where the grid item does not overlap any occupied grid
      // cells".
      if (dense) {
        cursor_major = major_lo;
      } else if (p.minor.start < cursor_minor) {
        ++cursor_major;
      }
      cursor_minor = p.minor.start;
      while (cursor_major < kMaxTracks &&
             occupancy.overlaps(cursor_major, p.major.span, p.minor.start, p.minor.span)) {
        ++cursor_major;
      }
      p.major.start = clamp_line(cursor_major);
    } else {
      // "If the item has an automatic grid position in both axes: Increment the column position
      // of the auto-placement cursor until either this item's grid area does not overlap any
      // occupied grid cells, or the cursor's column position, plus the item's column span,
      // overflow the number of columns in the implicit grid. If a non-overlapping position was
      // found in the previous step, set the item's row-start line to the cursor's row position,
      // and column-start line to the cursor's column position. Otherwise, increment the
      // auto-placement cursor's row position (creating new rows in the implicit grid as
      // necessary), set its column position to the start-most column line in the implicit
      // grid, and return to the previous step." Dense placement starts from the grid's start.
      if (dense) {
        cursor_major = major_lo;
        cursor_minor = minor_lo;
      }
      while (true) {
        bool found = false;
        while (cursor_minor + p.minor.span <= minor_hi) {
          if (!occupancy.overlaps(cursor_major, p.major.span, cursor_minor, p.minor.span)) {
            found = true;
            break;
          }
          ++cursor_minor;
        }
        if (found || cursor_major >= kMaxTracks) break;
        ++cursor_major;
        cursor_minor = minor_lo;
      }
      p.major.start = clamp_line(cursor_major);
      p.minor.start = clamp_line(cursor_minor);
    }
    settle(p);
    if (!p.minor.definite && !dense) cursor_minor = p.minor.end();
  }

  // The implicit grid: tracks before the explicit grid, the explicit tracks, tracks after it.
  int column_lo = row_flow ? minor_lo : major_lo;
  int column_hi = row_flow ? minor_hi : major_hi;
  int row_lo = row_flow ? major_lo : minor_lo;
  int row_hi = row_flow ? major_hi : minor_hi;
  std::vector<Line<int>> column_spans;
  std::vector<Line<int>> row_spans;
  column_spans.reserve(placed.size());
  row_spans.reserve(placed.size());
  for (const Placed& p : placed) {
    const AxisPlacement& column = row_flow ? p.minor : p.major;
    const AxisPlacement& row = row_flow ? p.major : p.minor;
    column_spans.push_back({column.start - column_lo, column.end() - column_lo});
    row_spans.push_back({row.start - row_lo, row.end() - row_lo});
  }
  std::vector<Line<GridPlacement>> column_lines;
  std::vector<Line<GridPlacement>> row_lines;
  for (const auto& [column, row] : absolute) {
    column_lines.push_back(column);
    row_lines.push_back(row);
  }
  build_tracks(gc.columns, gc.column_runs, columns, s.grid->grid_auto_columns, column_lo, column_hi,
               column_spans, column_lines);
  build_tracks(gc.rows, gc.row_runs, rows, s.grid->grid_auto_rows, row_lo, row_hi, row_spans,
               row_lines);
  gc.explicit_column_start = -column_lo;
  gc.explicit_row_start = -row_lo;
  gc.explicit_column_count = explicit_columns;
  gc.explicit_row_count = explicit_rows;

  for (std::size_t i = 0; i < gc.items.size(); ++i) {
    GridItem& item = gc.items[i];
    item.column = {kept_line(gc.column_runs, column_spans[i].start),
                   kept_line(gc.column_runs, column_spans[i].end)};
    item.row = {kept_line(gc.row_runs, row_spans[i].start),
                kept_line(gc.row_runs, row_spans[i].end)};
    // https://www.w3.org/TR/css-grid-1/#auto-repeat
    // "With auto-fit, ... any empty repeated tracks are collapsed. An empty track is one with no
    // in-flow grid items placed into or spanning across it."
    for (int c = item.column.start; c < item.column.end; ++c) {
      gc.columns[static_cast<std::size_t>(c)].collapsed = false;
    }
    for (int r = item.row.start; r < item.row.end; ++r) {
      gc.rows[static_cast<std::size_t>(r)].collapsed = false;
    }
  }
}

Line<std::optional<int>> resolve_absolute_lines(const Line<GridPlacement>& lines,
                                                int explicit_start, int explicit_count,
                                                int track_count) {
  // https://www.w3.org/TR/css-grid-1/#abspos-items
  // "If a grid-placement property refers to a non-existent line either by explicitly specifying
  // such a line or by spanning outside of the existing implicit grid, it is instead treated as
  // specifying auto."
  using Kind = GridPlacement::Kind;
  auto coordinate = [&](const GridPlacement& g) -> std::optional<int> {
    if (g.kind != Kind::Line || g.value == 0) return std::nullopt;
    int line = line_coordinate(g.value, explicit_count) + explicit_start;
    if (line < 0 || line > track_count) return std::nullopt;
    return line;
  };
  Line<std::optional<int>> r{coordinate(lines.start), coordinate(lines.end)};
  if (r.start && !r.end && lines.end.kind == Kind::Span) {
    int end = *r.start + clamp_span(lines.end.value);
    if (end <= track_count) r.end = end;
  } else if (r.end && !r.start && lines.start.kind == Kind::Span) {
    int start = *r.end - clamp_span(lines.start.value);
    if (start >= 0) r.start = start;
  }
  if (r.start && r.end && *r.end < *r.start) std::swap(r.start, r.end);
  return r;
}

}  // namespace engine_core::layout::detail::grid
