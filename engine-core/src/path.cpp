// Path data: the SVG reader and writer, the subpath walk that trimming, resampling, morphing
// and the geometric queries share, and a path node's fitted and trimmed geometry.
#include "engine-core/src/path.h"

#include "engine-core/src/strings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

namespace engine_core {

namespace {

constexpr std::string_view kBadNumber = "Unable to parse a number";
constexpr std::string_view kUnexpectedEof = "Unexpected EOF";
constexpr std::string_view kUninitialized = "Uninitialized";

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ',';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool starts_number(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.';
}

bool is_command(char c) {
  return std::string_view("MmLlHhVvCcSsQqTtAaZz").find(c) != std::string_view::npos;
}

// The whole UTF-8 character starting at `pos`, so an unknown non-ASCII command is echoed
// intact rather than as a stray byte.
std::string_view character_at(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return text.substr(pos, len);
}

struct SvgReader {
  std::string_view text;
  std::size_t pos = 0;
  std::optional<std::string_view> error;

  void skip_separators() {
    while (pos < text.size() && is_separator(text[pos])) ++pos;
  }

  bool fail(std::string_view message) {
    if (!error) error = message;
    return false;
  }

  bool number(double& out) {
    skip_separators();
    if (pos >= text.size()) return fail(kUnexpectedEof);
    std::size_t begin = pos, p = pos;
    bool negative = false;
    if (text[p] == '+' || text[p] == '-') negative = text[p++] == '-';
    std::size_t digits_begin = p;
    std::size_t int_digits = 0, frac_digits = 0;
    while (p < text.size() && is_digit(text[p])) ++p, ++int_digits;
    if (p < text.size() && text[p] == '.') {
      ++p;
      while (p < text.size() && is_digit(text[p])) ++p, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) {
      pos = begin;
      return fail(kBadNumber);
    }
    std::size_t mantissa_end = p;
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
      if (q < text.size() && is_digit(text[q])) {
        p = q;
        while (p < text.size() && is_digit(text[p])) ++p;
      }
    }
    // from_chars takes no leading '+', so the sign is applied here.
    auto [end, ec] = std::from_chars(text.data() + digits_begin, text.data() + p, out);
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(text.substr(digits_begin, p - digits_begin), mantissa_end - digits_begin)) {
        pos = begin;
        return fail(kBadNumber);
      }
      out = 0;
    } else if (ec != std::errc{} || end != text.data() + p) {
      pos = begin;
      return fail(kBadNumber);
    }
    if (negative) out = -out;
    pos = p;
    return true;
  }

  // Whether an unrepresentable literal is too small (rather than too large) for a double: the
  // decimal magnitude of its mantissa plus its exponent is negative.
  static bool underflows(std::string_view literal, std::size_t mantissa_len) {
    long long int_digits = 0, frac_zeros = 0;
    bool point = false, significant = false;
    for (char c : literal.substr(0, mantissa_len)) {
      if (c == '.') {
        point = true;
      } else if (!point) {
        significant = significant || c != '0';
        if (significant) ++int_digits;
      } else if (!significant) {
        significant = c != '0';
        if (!significant) ++frac_zeros;
      }
    }
    long long magnitude = int_digits > 0 ? int_digits : -frac_zeros;
    if (mantissa_len < literal.size()) {
      std::string_view exp = literal.substr(mantissa_len + 1);
      long long value = 0;
      for (char c : exp) {
        if (is_digit(c)) value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
      }
      magnitude += exp[0] == '-' ? -value : value;
    }
    return magnitude < 0;
  }

  // Arc flags are single characters, so "a1 1 0 01 5 5" is valid without separators.
  bool flag(bool& out) {
    skip_separators();
    if (pos >= text.size()) return fail(kUnexpectedEof);
    if (text[pos] != '0' && text[pos] != '1') return fail(kBadNumber);
    out = text[pos++] == '1';
    return true;
  }

  // Relative coordinates are offsets from `base`; absolute ones are kept as read, so that a
  // negative zero survives.
  bool point(std::optional<Vec2> base, Vec2& out) {
    double x = 0, y = 0;
    if (!number(x) || !number(y)) return false;
    out = base ? Vec2{base->x + x, base->y + y} : Vec2{x, y};
    return true;
  }
};

struct SvgBuilder {
  PathData path;
  Vec2 current;
  Vec2 start;
  // The control point a smooth curve reflects, when the previous command left one.
  std::optional<Vec2> cubic_ctrl, quad_ctrl;
  bool reopen = false;  // a close path was the last element

  void begin_drawing() {
    if (reopen) path.move_to(start);
    reopen = false;
  }
  void move(Vec2 p) {
    path.move_to(p);
    current = start = p;
    reopen = false;
  }
  void line(Vec2 p) {
    begin_drawing();
    path.line_to(p);
    current = p;
  }
  void quad(Vec2 c, Vec2 p) {
    begin_drawing();
    path.quad_to(c, p);
    current = p;
    quad_ctrl = c;
  }
  void cubic(Vec2 c1, Vec2 c2, Vec2 p) {
    begin_drawing();
    path.cubic_to(c1, c2, p);
    current = p;
    cubic_ctrl = c2;
  }
  void close() {
    path.close();
    current = start;
    reopen = true;
  }

  // The endpoint-to-centre conversion of SVG's elliptical arc, drawn as cubic Beziers of at
  // most a quarter turn each.
  void arc(Vec2 radii, double rotation_deg, bool large, bool sweep, Vec2 end) {
    Vec2 p0 = current;
    if (p0 == end) return;
    double rx = std::abs(radii.x), ry = std::abs(radii.y);
    if (rx == 0 || ry == 0) return line(end);
    double phi = rotation_deg * std::numbers::pi / 180;
    double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
    Vec2 h = (p0 - end) * 0.5;
    double x1 = cos_phi * h.x + sin_phi * h.y;
    double y1 = -sin_phi * h.x + cos_phi * h.y;
    double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    double coef = std::sqrt(std::max(0.0, num / den)) * (large != sweep ? 1 : -1);
    double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
    Vec2 mid = (p0 + end) * 0.5;
    Vec2 centre{cos_phi * cx1 - sin_phi * cy1 + mid.x, sin_phi * cx1 + cos_phi * cy1 + mid.y};
    auto angle = [](Vec2 v) { return std::atan2(v.y, v.x); };
    double theta = angle({(x1 - cx1) / rx, (y1 - cy1) / ry});
    double delta = angle({(-x1 - cx1) / rx, (-y1 - cy1) / ry}) - theta;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    double pieces = std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !(pieces >= 1)) return line(end);
    int n = static_cast<int>(std::min(pieces, 4.0));
    double step = delta / n;
    double k = 4.0 / 3.0 * std::tan(step / 4);
    auto on_ellipse = [&](double a) {
      double x = rx * std::cos(a), y = ry * std::sin(a);
      return Vec2{cos_phi * x - sin_phi * y + centre.x, sin_phi * x + cos_phi * y + centre.y};
    };
    auto tangent = [&](double a) {
      double x = -rx * std::sin(a), y = ry * std::cos(a);
      return Vec2{cos_phi * x - sin_phi * y, sin_phi * x + cos_phi * y};
    };
    for (int i = 0; i < n; ++i) {
      double a0 = theta + step * i, a1 = theta + step * (i + 1);
      Vec2 from = i == 0 ? p0 : on_ellipse(a0);
      Vec2 to = i == n - 1 ? end : on_ellipse(a1);
      cubic(from + tangent(a0) * k, to - tangent(a1) * k, to);
    }
  }
};

// Shortest round-trip digits in plain positional notation.
void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // The longest fixed form of a double is a subnormal: "-0." followed by 324 digits.
  std::array<char, 400> buf;
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out.append(buf.data(), result.ptr);
}

void append_point(std::string& out, Vec2 p) {
  append_number(out, p.x);
  out += ',';
  append_number(out, p.y);
}

PathElement element_of(const Segment& s) {
  if (const auto* l = std::get_if<Line>(&s)) return LineTo{l->p1};
  if (const auto* q = std::get_if<QuadBez>(&s)) return QuadTo{q->p1, q->p2};
  const auto& c = std::get<CubicBez>(s);
  return CubicTo{c.p1, c.p2, c.p3};
}

bool is_finite(const PathElement& element) {
  auto finite = [](Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); };
  if (const auto* m = std::get_if<MoveTo>(&element)) return finite(m->p);
  if (const auto* l = std::get_if<LineTo>(&element)) return finite(l->p);
  if (const auto* q = std::get_if<QuadTo>(&element)) return finite(q->ctrl) && finite(q->p);
  if (const auto* c = std::get_if<CubicTo>(&element)) {
    return finite(c->ctrl1) && finite(c->ctrl2) && finite(c->p);
  }
  return true;
}

double clamp_fraction(double f) {
  if (!(f > 0)) return 0;
  return std::min(f, 1.0);
}

// The cyclic rotation of `b`, forwards or reversed, that lies closest to `a` point by point.
// Each order is laid out twice in a row so every rotation is a plain window into it.
std::vector<Vec2> align_closed(const std::vector<Vec2>& a, const std::vector<Vec2>& b) {
  std::size_t n = b.size();
  std::array<std::vector<Vec2>, 2> doubled;
  doubled[0].reserve(2 * n);
  doubled[0].insert(doubled[0].end(), b.begin(), b.end());
  doubled[0].insert(doubled[0].end(), b.begin(), b.end());
  doubled[1].assign(doubled[0].rbegin(), doubled[0].rend());
  std::size_t best_order = 0, best_rotation = 0;
  double best = 0;
  for (std::size_t order = 0; order < 2; ++order) {
    for (std::size_t k = 0; k < n; ++k) {
      const Vec2* window = doubled[order].data() + k;
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        Vec2 d = window[i] - a[i];
        sum += d.x * d.x + d.y * d.y;
      }
      if ((order == 0 && k == 0) || sum < best) {
        best = sum;
        best_order = order;
        best_rotation = k;
      }
    }
  }
  const Vec2* window = doubled[best_order].data() + best_rotation;
  return std::vector<Vec2>(window, window + n);
}

}  // namespace

std::variant<PathData, PathError> PathData::from_svg(std::string_view text) {
  SvgReader in{text};
  SvgBuilder out;
  char last = 0;  // the command whose parameters may repeat without a letter
  auto error = [&in] { return PathError{std::string(*in.error)}; };
  while (true) {
    in.skip_separators();
    if (in.pos >= text.size()) break;
    char c = text[in.pos];
    char cmd;
    if (is_command(c)) {
      cmd = c;
      ++in.pos;
    } else if (starts_number(c) && last == 0) {
      return PathError{std::string(kUninitialized)};
    } else if (starts_number(c) && last != 'Z' && last != 'z') {
      cmd = last;
    } else {
      return PathError{"Unknown command, " + quoted(character_at(text, in.pos))};
    }
    if (last == 0 && cmd != 'M' && cmd != 'm') return PathError{std::string(kUninitialized)};

    bool relative = cmd >= 'a' && cmd <= 'z';
    std::optional<Vec2> base;
    if (relative) base = out.current;
    char upper = static_cast<char>(relative ? cmd - 'a' + 'A' : cmd);
    std::optional<Vec2> cubic_ctrl = std::exchange(out.cubic_ctrl, std::nullopt);
    std::optional<Vec2> quad_ctrl = std::exchange(out.quad_ctrl, std::nullopt);
    Vec2 p, c1, c2;
    switch (upper) {
      case 'M':
        if (!in.point(base, p)) return error();
        out.move(p);
        // Further coordinate pairs after a move-to are line-tos.
        last = relative ? 'l' : 'L';
        continue;
      case 'L':
        if (!in.point(base, p)) return error();
        out.line(p);
        break;
      case 'H': {
        double x = 0;
        if (!in.number(x)) return error();
        out.line({base ? base->x + x : x, out.current.y});
        break;
      }
      case 'V': {
        double y = 0;
        if (!in.number(y)) return error();
        out.line({out.current.x, base ? base->y + y : y});
        break;
      }
      case 'C':
        if (!in.point(base, c1) || !in.point(base, c2) || !in.point(base, p)) return error();
        out.cubic(c1, c2, p);
        break;
      case 'S':
        if (!in.point(base, c2) || !in.point(base, p)) return error();
        c1 = cubic_ctrl ? out.current * 2 - *cubic_ctrl : out.current;
        out.cubic(c1, c2, p);
        break;
      case 'Q':
        if (!in.point(base, c1) || !in.point(base, p)) return error();
        out.quad(c1, p);
        break;
      case 'T':
        if (!in.point(base, p)) return error();
        out.quad(quad_ctrl ? out.current * 2 - *quad_ctrl : out.current, p);
        break;
      case 'A': {
        double rx = 0, ry = 0, rotation = 0;
        bool large = false, sweep = false;
        if (!in.number(rx) || !in.number(ry) || !in.number(rotation) || !in.flag(large) ||
            !in.flag(sweep) || !in.point(base, p)) {
          return error();
        }
        out.arc({rx, ry}, rotation, large, sweep, p);
        // An arc leaves no control point for a following smooth curve to reflect.
        out.cubic_ctrl.reset();
        break;
      }
      case 'Z':
        out.close();
        break;
    }
    last = cmd;
  }
  // Relative steps and reflected control points can add up past the largest double; such data
  // would read back as text the parser refuses.
  if (!std::all_of(out.path.elements.begin(), out.path.elements.end(), is_finite)) {
    return PathError{std::string(kBadNumber)};
  }
  return std::move(out.path);
}

std::string PathData::to_svg() const {
  std::string out;
  for (const auto& element : elements) {
    if (!out.empty()) out += ' ';
    if (const auto* m = std::get_if<MoveTo>(&element)) {
      out += 'M';
      append_point(out, m->p);
    } else if (const auto* l = std::get_if<LineTo>(&element)) {
      out += 'L';
      append_point(out, l->p);
    } else if (const auto* q = std::get_if<QuadTo>(&element)) {
      out += 'Q';
      append_point(out, q->ctrl);
      out += ' ';
      append_point(out, q->p);
    } else if (const auto* c = std::get_if<CubicTo>(&element)) {
      out += 'C';
      append_point(out, c->ctrl1);
      out += ' ';
      append_point(out, c->ctrl2);
      out += ' ';
      append_point(out, c->p);
    } else {
      out += 'Z';
    }
  }
  return out;
}

std::vector<Subpath> subpaths(const PathData& path) {
  std::vector<Subpath> out;
  Vec2 current, start;
  // A segment after a close path opens a new subpath from the start point rather than
  // extending the closed one past its own closing line.
  auto open = [&out]() -> Subpath& {
    if (out.empty() || out.back().closed) out.emplace_back();
    return out.back();
  };
  for (const auto& element : path.elements) {
    if (const auto* m = std::get_if<MoveTo>(&element)) {
      out.emplace_back();
      current = start = m->p;
    } else if (const auto* l = std::get_if<LineTo>(&element)) {
      open().segments.push_back(Line{current, l->p});
      current = l->p;
    } else if (const auto* q = std::get_if<QuadTo>(&element)) {
      open().segments.push_back(QuadBez{current, q->ctrl, q->p});
      current = q->p;
    } else if (const auto* c = std::get_if<CubicTo>(&element)) {
      open().segments.push_back(CubicBez{current, c->ctrl1, c->ctrl2, c->p});
      current = c->p;
    } else {
      if (out.empty()) out.emplace_back();
      if (current != start) out.back().segments.push_back(Line{current, start});
      out.back().closed = true;
      current = start;
    }
  }
  std::erase_if(out, [](const Subpath& s) { return s.segments.empty(); });
  return out;
}

PathData trim(const PathData& path, double start, double end) {
  start = clamp_fraction(start);
  end = clamp_fraction(end);
  if (start <= 0 && end >= 1) return path;
  if (start >= end) return {};
  std::vector<Segment> segments;
  for (auto& sub : subpaths(path)) {
    for (auto& s : sub.segments) segments.push_back(s);
  }
  std::vector<double> lengths;
  double total = 0;
  for (const auto& s : segments) total += lengths.emplace_back(arc_length(s, kPathArcAccuracy));
  double a = start * total, b = end * total;
  PathData out;
  std::optional<Vec2> previous_end;
  double r = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    double len = lengths[i], v = r + len;
    if (len > 0 && r < b && v > a) {
      const Segment& s = segments[i];
      double t0 = a > r ? inverse_arc_length(s, a - r, kPathArcAccuracy) : 0;
      double t1 = b < v ? inverse_arc_length(s, b - r, kPathArcAccuracy) : 1;
      Segment piece = subsegment(s, t0, t1);
      Vec2 piece_start = start_point(piece);
      if (!previous_end || !(distance(piece_start, *previous_end) <= kTrimJoinDistance)) {
        out.move_to(piece_start);
      }
      out.elements.push_back(element_of(piece));
      previous_end = end_point(piece);
    }
    r = v;
  }
  return out;
}

std::vector<Vec2> resample(const Subpath& subpath) {
  if (subpath.segments.empty()) return std::vector<Vec2>(kResamplePoints);
  const auto& segments = subpath.segments;
  std::vector<double> lengths;
  double total = 0;
  for (const auto& s : segments) total += lengths.emplace_back(arc_length(s, kPathArcAccuracy));
  double steps = static_cast<double>(subpath.closed ? kResamplePoints : kResamplePoints - 1);
  // Each point goes to the first segment whose running length reaches it. The lengths rise,
  // so the points of one segment are adjacent and are inverted together from one measurement.
  std::vector<std::size_t> owner(kResamplePoints);
  std::vector<double> rest(kResamplePoints);
  std::size_t i = 0;
  double r = 0;
  for (std::size_t j = 0; j < kResamplePoints; ++j) {
    double at = total * (static_cast<double>(j) / steps);
    while (i + 1 < segments.size() && !(r + lengths[i] >= at)) r += lengths[i++];
    owner[j] = i;
    rest[j] = std::min(std::max(at - r, 0.0), lengths[i]);
  }
  std::vector<Vec2> out(kResamplePoints);
  for (std::size_t j = 0; j < kResamplePoints;) {
    std::size_t k = j;
    while (k < kResamplePoints && owner[k] == owner[j]) ++k;
    const Segment& s = segments[owner[j]];
    std::vector<double> ts(k - j, 0.0);
    if (lengths[owner[j]] > 0) {
      ts = inverse_arc_lengths(s,
                               {rest.begin() + static_cast<std::ptrdiff_t>(j),
                                rest.begin() + static_cast<std::ptrdiff_t>(k)},
                               kPathArcAccuracy);
    }
    for (std::size_t m = 0; m < ts.size(); ++m) out[j + m] = eval(s, ts[m]);
    j = k;
  }
  return out;
}

PathData interpolate(const PathData& from, const PathData& to, double t) {
  if (t <= 0) return from;
  if (t >= 1) return to;
  std::vector<Subpath> a = subpaths(from), b = subpaths(to);
  bool morph = !a.empty() && a.size() == b.size();
  for (std::size_t i = 0; morph && i < a.size(); ++i) morph = a[i].closed == b[i].closed;
  if (!morph) return t < 0.5 ? from : to;
  PathData out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::vector<Vec2> pa = resample(a[i]), pb = resample(b[i]);
    if (a[i].closed) pb = align_closed(pa, pb);
    out.move_to(lerp(pa[0], pb[0], t));
    for (std::size_t j = 1; j < pa.size(); ++j) out.line_to(lerp(pa[j], pb[j], t));
    if (a[i].closed) out.close();
  }
  return out;
}

PathData transform(const Affine& a, const PathData& path) {
  PathData out;
  out.elements.reserve(path.elements.size());
  for (const auto& element : path.elements) {
    if (const auto* m = std::get_if<MoveTo>(&element)) {
      out.move_to(a.apply(m->p));
    } else if (const auto* l = std::get_if<LineTo>(&element)) {
      out.line_to(a.apply(l->p));
    } else if (const auto* q = std::get_if<QuadTo>(&element)) {
      out.quad_to(a.apply(q->ctrl), a.apply(q->p));
    } else if (const auto* c = std::get_if<CubicTo>(&element)) {
      out.cubic_to(a.apply(c->ctrl1), a.apply(c->ctrl2), a.apply(c->p));
    } else {
      out.close();
    }
  }
  return out;
}

std::optional<Rect> bounding_box(const PathData& path) {
  std::optional<Rect> out;
  for (const auto& sub : subpaths(path)) {
    for (const auto& s : sub.segments) {
      Rect r = bounding_box(s);
      out = out ? union_rect(*out, r) : r;
    }
  }
  return out;
}

std::optional<PathNearest> nearest(const PathData& path, Vec2 p, double accuracy) {
  std::optional<PathNearest> best;
  double best_sq = 0;
  for (const auto& sub : subpaths(path)) {
    for (const auto& s : sub.segments) {
      Nearest n = nearest(s, p, accuracy);
      if (!best || n.distance_sq < best_sq) {
        best_sq = n.distance_sq;
        best = PathNearest{eval(s, n.t), std::sqrt(n.distance_sq)};
      }
    }
  }
  return best;
}

bool contains(const PathData& path, Vec2 p) {
  int total = 0;
  for (const auto& sub : subpaths(path)) {
    for (const auto& s : sub.segments) total += winding(s, p);
    Vec2 first = start_point(sub.segments.front()), last = end_point(sub.segments.back());
    if (first != last) total += winding(Line{last, first}, p);
  }
  return total != 0;
}

std::vector<Polyline> flatten(const PathData& path, double tolerance) {
  std::vector<Polyline> out;
  for (const auto& sub : subpaths(path)) {
    Polyline& line = out.emplace_back();
    line.closed = sub.closed;
    line.points.push_back(start_point(sub.segments.front()));
    for (const auto& s : sub.segments) flatten(s, tolerance, line.points);
  }
  return out;
}

Affine view_box_fit(const std::optional<Rect>& view_box, double width, double height) {
  if (!view_box || !(view_box->width() > 0) || !(view_box->height() > 0)) return {};
  double bw = view_box->width(), bh = view_box->height();
  double s = std::min(width / bw, height / bh);
  Vec2 shift = Vec2{width - bw * s, height - bh * s} * 0.5 - Vec2{view_box->x0, view_box->y0} * s;
  return {{s, 0, 0, s, shift.x, shift.y}};
}

PathGeometry PathState::geometry(double width, double height) const {
  PathGeometry out;
  out.path = transform(view_box_fit(view_box, width, height), data.value);
  out.trimmed = trim(out.path, trim_start.value, trim_end.value);
  return out;
}

TickResult PathState::tick(Instant now, std::vector<CompletionHandle>& completions) {
  TickResult result = data.tick(now, completions);
  result |= trim_start.tick(now, completions);
  result |= trim_end.tick(now, completions);
  return result;
}

}  // namespace engine_core
