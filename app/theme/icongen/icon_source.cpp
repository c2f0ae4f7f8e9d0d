/*
 * Turns text descriptions of icons into RGBA pixels and into C++ source that embeds them.
 * parse_descriptions reads a file into icons made of shapes, check_against_catalogue compares them
 * with the fixed tables here, and rasterise samples the shapes into a bitmap. generated_source
 * then writes the bitmaps and their lookup function, while contact_sheet lays bitmaps out on one
 * picture. The check must pass before generated_source, which takes for granted that each file has
 * a painter. Reading stops at the first error and returns it with its file, line and token.
 */
#include "app/theme/icongen/icon_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>

namespace tavimo::theme::icongen {

namespace {

// Order matters in these tables: check_against_catalogue compares name, size and colour position
// by position, so moving an entry means moving the icon in its description file too.
constexpr CatalogueIcon kSidebarIcons[] = {
    {"eye", 48, 0x34D399},    {"web", 48, 0x93C5FD},      {"whip", 48, 0xD8B4FE},
    {"guest", 48, 0xFBBF24},  {"people", 48, 0x94A3B8},   {"expand", 48, 0x94A3B8},
    {"screen", 48, 0x93C5FD}, {"collapse", 48, 0x94A3B8}, {"screenWhip", 48, 0xD8B4FE},
    {"qualityBlue", 48, 0x93C5FD},
};
constexpr CatalogueIcon kStatsIcons[] = {
    {"warning", 48, 0xFFB3AD}, {"restart", 48, 0xC2C6D6}, {"download", 48, 0x00285D},
    {"chevron", 48, 0xADC6FF}, {"target", 48, 0xADC6FF},  {"close", 48, 0xC2C6D6},
    {"copy", 48, 0xC2C6D6},    {"diagnostic", 48, 0xADC6FF},
};
constexpr CatalogueIcon kPreviewIcons[] = {
    {"pip", 48, 0xE2E8F0},    {"hide", 48, 0xE2E8F0},   {"clip", 48, 0xE2E8F0},
    {"stats", 48, 0xE2E8F0},  {"close", 48, 0xE2E8F0},  {"volume", 48, 0xE2E8F0},
    {"signal", 48, 0xE2E8F0}, {"expand", 48, 0xE2E8F0}, {"compress", 48, 0xE2E8F0},
};
constexpr CatalogueIcon kTransmitIcons[] = {
    {"start", 48, 0x00285D},    {"key", 48, 0xADC6FF},     {"obs", 48, 0xADC6FF},
    {"info", 48, 0xADC6FF},     {"camera", 48, 0xADC6FF},  {"window", 48, 0x8C909F},
    {"check", 48, 0xADC6FF},    {"monitor", 48, 0x00285D}, {"close", 48, 0x8C909F},
    {"stop", 48, 0xFFFFFF},     {"tune", 48, 0xC2C6D6},    {"analytics", 48, 0xC2C6D6},
    {"audio", 48, 0x4EDEA3},    {"source", 48, 0xADC6FF},  {"audience", 48, 0xADC6FF},
    {"leave", 48, 0x8C909F},    {"speaker", 48, 0xC2C6D6}, {"share", 48, 0x00285D},
    {"settings", 48, 0xC2C6D6}, {"stats", 48, 0xADC6FF},
};
constexpr CatalogueIcon kMixerIcons[] = {
    {"check", 48, 0x003824},      {"close", 60, 0xC2C6D6},       {"volume_up", 54, 0xADC6FF},
    {"volume_off", 48, 0xFFB3AD}, {"headphones", 48, 0x4EDEA3},  {"graphic_eq", 72, 0xADC6FF},
    {"instant_mix", 72, 0xADC6FF},
};
// The first field must equal the description file's name as passed to the parser. The second is
// pasted into generated code, both as the array's name and as an IconSet enumerator, so it has to
// match that enum.
constexpr CataloguePainter kCatalogue[] = {
    {"sidebar.icons", "Sidebar", kSidebarIcons},    {"stats.icons", "Stats", kStatsIcons},
    {"preview.icons", "Preview", kPreviewIcons},    {"transmit.icons", "Transmit", kTransmitIcons},
    {"mixer.icons", "Mixer", kMixerIcons},
};

std::string hex_color(std::uint32_t c) {
  // Room for "#", six digits and the terminating null; the mask below keeps the number to six
  // digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", c & 0xFFFFFF);
  return buf;
}

// --- reading

struct Reader {
  std::string_view file;
  int line = 0;
  // Views into the description text, which must outlive the reader.
  std::vector<std::string_view> tokens;
  std::size_t next = 1;  // tokens[0] is the statement

  SourceError error(std::string_view token, std::string message) const {
    return SourceError{std::string(file), line, std::string(token), std::move(message)};
  }
  std::string_view statement() const { return tokens[0]; }
  bool at_end() const { return next >= tokens.size(); }

  // Takes the next token and moves past it. After a successful read the token is tokens[next - 1],
  // which later range checks rely on to name the offending value. A missing argument is reported
  // against the statement, as there is no token to show.
  std::expected<std::string_view, SourceError> word(std::string_view what) {
    if (at_end()) return std::unexpected(error(statement(), std::string(statement()) + ": missing " + std::string(what)));
    return tokens[next++];
  }
  std::expected<double, SourceError> number(std::string_view what) {
    auto t = word(what);
    if (!t) return std::unexpected(t.error());
    double v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    // The whole token must be consumed, so "12px" fails. from_chars also accepts "inf" and "nan",
    // which the finite test turns away before they reach the geometry.
    if (ec != std::errc() || end != t->data() + t->size() || !std::isfinite(v))
      return std::unexpected(error(*t, std::string(what) + " is not a number"));
    return v;
  }
  std::expected<double, SourceError> positive(std::string_view what) {
    auto v = number(what);
    if (v && *v <= 0) return std::unexpected(error(tokens[next - 1], std::string(what) + " must be above 0"));
    return v;
  }
  // A point is a single token, so "3,4" reads as x 3 and y 4. With a blank, "3, 4" splits in two
  // and its first part fails on the empty y.
  std::expected<Point, SourceError> point() {
    auto t = word("point x,y");
    if (!t) return std::unexpected(t.error());
    auto comma = t->find(',');
    Point p;
    bool ok = comma != std::string_view::npos;
    if (ok) {
      auto xs = t->substr(0, comma), ys = t->substr(comma + 1);
      auto rx = std::from_chars(xs.data(), xs.data() + xs.size(), p.x);
      auto ry = std::from_chars(ys.data(), ys.data() + ys.size(), p.y);
      ok = !xs.empty() && !ys.empty() && rx.ec == std::errc() && rx.ptr == xs.data() + xs.size() &&
           ry.ec == std::errc() && ry.ptr == ys.data() + ys.size() && std::isfinite(p.x) && std::isfinite(p.y);
    }
    if (!ok) return std::unexpected(error(*t, "a point is written x,y"));
    return p;
  }
  std::expected<std::uint32_t, SourceError> color() {
    auto t = word("colour #RRGGBB");
    if (!t) return std::unexpected(t.error());
    std::uint32_t v = 0;
    // The length is tested first because the parse below reads exactly six digits after the "#".
    // Short forms such as "#FFF" are refused.
    bool ok = t->size() == 7 && (*t)[0] == '#';
    if (ok) {
      auto [end, ec] = std::from_chars(t->data() + 1, t->data() + 7, v, 16);
      ok = ec == std::errc() && end == t->data() + 7;
    }
    if (!ok) return std::unexpected(error(*t, "a colour is written #RRGGBB"));
    return v;
  }
  std::expected<bool, SourceError> caps() {
    auto t = word("caps (round or butt)");
    if (!t) return std::unexpected(t.error());
    if (*t == "round") return true;
    if (*t == "butt") return false;
    return std::unexpected(error(*t, "caps are round or butt"));
  }
  // Called once a statement has its arguments, so a surplus one is an error and not silently
  // dropped.
  std::expected<void, SourceError> finish() const {
    if (!at_end()) return std::unexpected(error(tokens[next], std::string(statement()) + ": unexpected argument"));
    return {};
  }
};

// Splits a line at blanks into views of it. Carriage returns count as blank, so files with CRLF
// line ends read the same. In "circle 24 24 10 # dot" the lone "#" ends the line, but "#dot" there
// would be kept as a token and later refused as an unexpected argument.
std::vector<std::string_view> split_line(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    auto token = line.substr(i, j - i);
    // A comment: "#" alone, or a "#" word at the line's start (a colour never starts a statement).
    if (token[0] == '#' && (token.size() == 1 || out.empty())) break;
    out.push_back(token);
    i = j;
  }
  return out;
}

// Stores the value on success and otherwise returns the error from the enclosing function. The
// do-while makes it one statement, so it can follow an if without braces.
#define TRY_SET(target, expr)                          \
  do {                                                 \
    auto tavimo_icon_v = (expr);                       \
    if (!tavimo_icon_v) return std::unexpected(tavimo_icon_v.error()); \
    target = *tavimo_icon_v;                           \
  } while (0)

// Reads the arguments in the fixed order of the statement's keyword, advancing the reader as it
// goes. The colour is the one in force at that line. The checks made here, such as the minimum
// number of points and positive widths, are what covers and bounds build on.
std::expected<Shape, SourceError> read_shape(Reader& r, std::uint32_t color) {
  Shape s;
  s.color = color;
  auto kw = r.statement();
  Point c;
  if (kw == "circle" || kw == "ring" || kw == "arc") {
    s.kind = kw == "circle" ? ShapeKind::Circle : kw == "ring" ? ShapeKind::Ring : ShapeKind::Arc;
    TRY_SET(c.x, r.number("centre x"));
    TRY_SET(c.y, r.number("centre y"));
    s.points.push_back(c);
    TRY_SET(s.radius, r.positive("radius"));
    if (s.kind != ShapeKind::Circle) TRY_SET(s.width, r.positive("width"));
    if (s.kind == ShapeKind::Arc) {
      TRY_SET(s.from, r.number("start angle"));
      TRY_SET(s.to, r.number("end angle"));
      if (s.to <= s.from) return std::unexpected(r.error(r.tokens[r.next - 1], "an arc ends after it starts"));
      TRY_SET(s.round_caps, r.caps());
    }
  } else if (kw == "rect" || kw == "frame") {
    s.kind = kw == "rect" ? ShapeKind::Rect : ShapeKind::Frame;
    Point a, b;
    TRY_SET(a.x, r.number("x0"));
    TRY_SET(a.y, r.number("y0"));
    TRY_SET(b.x, r.number("x1"));
    TRY_SET(b.y, r.number("y1"));
    if (b.x <= a.x || b.y <= a.y) return std::unexpected(r.error(r.tokens[r.next - 1], "a rectangle needs x1 > x0 and y1 > y0"));
    s.points = {a, b};
    // A frame must give its corner radius because a width follows it. For a rect the radius is
    // optional and stays at its default when the line ends.
    if (s.kind == ShapeKind::Frame || !r.at_end()) TRY_SET(s.radius, r.number("corner radius"));
    if (s.radius < 0) return std::unexpected(r.error(r.tokens[r.next - 1], "a corner radius is not negative"));
    // The radius is held to half the shorter side, since a larger one would make the inner half
    // extents negative in rounded_rect_distance. A rect 10 wide and 30 high with radius 8 gets 5.
    s.radius = std::min({s.radius, (b.x - a.x) / 2, (b.y - a.y) / 2});
    if (s.kind == ShapeKind::Frame) TRY_SET(s.width, r.positive("width"));
  } else if (kw == "polygon") {
    s.kind = ShapeKind::Polygon;
    while (!r.at_end()) {
      Point p;
      TRY_SET(p, r.point());
      s.points.push_back(p);
    }
    if (s.points.size() < 3) return std::unexpected(r.error(kw, "polygon: missing points (at least 3)"));
  } else if (kw == "line") {
    s.kind = ShapeKind::Line;
    TRY_SET(s.width, r.positive("width"));
    TRY_SET(s.round_caps, r.caps());
    while (!r.at_end()) {
      Point p;
      TRY_SET(p, r.point());
      s.points.push_back(p);
    }
    if (s.points.size() < 2) return std::unexpected(r.error(kw, "line: missing points (at least 2)"));
  } else {
    return std::unexpected(r.error(kw, "unknown shape"));
  }
  auto done = r.finish();
  if (!done) return std::unexpected(done.error());
  return s;
}
#undef TRY_SET

// --- coverage

double dist_to_segment(Point p, Point a, Point b, double* t_out = nullptr) {
  // Projects the point onto the segment; t is 0 at a and 1 at b. A segment of no length gets t 0,
  // which avoids dividing by zero and measures to a.
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  // Handed out before clamping, so the caller can tell a point beyond an end (below 0 or above 1)
  // from one beside the segment.
  if (t_out) *t_out = t;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance to a rounded rectangle's outline (negative inside).
double rounded_rect_distance(Point p, Point a, Point b, double radius) {
  // Works from the centre by symmetry, shrinking the half size by the radius and taking the radius
  // off at the end. For a rect from 0,0 to 10,10 with radius 2, the centre gives -3 - 2 = -5, and
  // the corner 10,10 gives hypot(2, 2) - 2, about 0.83, so the corner is cut off.
  double cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
  double qx = std::abs(p.x - cx) - ((b.x - a.x) / 2 - radius);
  double qy = std::abs(p.y - cy) - ((b.y - a.y) / 2 - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Compares the angle's offset from the start, wrapped into 0 to 360, with the span, so arcs may
// cross 360. For an arc from 300 to 420, angle 30 gives -270, wrapped to 90, which lies within the
// span of 120.
bool angle_within(double angle_deg, double from, double to) {
  if (to - from >= 360) return true;
  double span = to - from;
  double d = std::fmod(angle_deg - from, 360.0);
  if (d < 0) d += 360;
  return d <= span;
}

// Tells whether a point lies in the shape, edges included. Ring, frame, line and arc straddle
// their outline, with half the width on either side.
bool covers(const Shape& s, Point p) {
  switch (s.kind) {
    case ShapeKind::Circle: return std::hypot(p.x - s.points[0].x, p.y - s.points[0].y) <= s.radius;
    case ShapeKind::Ring:
      return std::abs(std::hypot(p.x - s.points[0].x, p.y - s.points[0].y) - s.radius) <= s.width / 2;
    case ShapeKind::Rect: return rounded_rect_distance(p, s.points[0], s.points[1], s.radius) <= 0;
    case ShapeKind::Frame: return std::abs(rounded_rect_distance(p, s.points[0], s.points[1], s.radius)) <= s.width / 2;
    case ShapeKind::Polygon: {
      // Nonzero winding rule: upward and downward edge crossings count with opposite signs, so a
      // region wound twice in one direction stays filled. Each edge includes one end's height and
      // excludes the other's, so a vertex level with the point is not counted twice.
      int winding = 0;
      const auto& v = s.points;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The modulo joins the last point to the first; descriptions need not repeat it.
        Point a = v[i], b = v[(i + 1) % v.size()];
        double cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y) {
          if (b.y > p.y && cross > 0) ++winding;
        } else if (b.y <= p.y && cross < 0) {
          --winding;
        }
      }
      return winding != 0;
    }
    case ShapeKind::Line: {
      const auto& v = s.points;
      // Needs at least two points, which read_shape ensures; with fewer the unsigned subtraction
      // would wrap.
      std::size_t last = v.size() - 2;
      for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        double t = 0;
        double d = dist_to_segment(p, v[i], v[i + 1], &t);
        if (d > s.width / 2) continue;
        // Butt caps end the polyline at its first and last points; inner joins stay round.
        if (!s.round_caps && ((i == 0 && t < 0) || (i == last && t > 1))) continue;
        return true;
      }
      return false;
    }
    case ShapeKind::Arc: {
      Point c = s.points[0];
      double dx = p.x - c.x, dy = p.y - c.y;
      // Rows grow downwards, so angles run clockwise on the picture: 0 points right and 90 points
      // down.
      double angle = std::atan2(dy, dx) * 180 / std::numbers::pi;
      if (std::abs(std::hypot(dx, dy) - s.radius) <= s.width / 2 && angle_within(angle, s.from, s.to)) return true;
      if (!s.round_caps) return false;
      // Round caps are discs of half the width, centred on the arc's two end points.
      for (double a : {s.from, s.to}) {
        double rad = a * std::numbers::pi / 180;
        if (std::hypot(p.x - (c.x + s.radius * std::cos(rad)), p.y - (c.y + s.radius * std::sin(rad))) <= s.width / 2)
          return true;
      }
      return false;
    }
  }
  return false;
}

struct Box {
  double x0, y0, x1, y1;
};

// The box that rasterise uses to skip shapes. It may be larger than the shape, as for an arc,
// which gets the box of its full ring, but it must not be smaller than what covers accepts or
// pixels would go missing. Polygons and rects need no growth, since their points already bound
// them.
Box bounds(const Shape& s) {
  double grow = 0;
  switch (s.kind) {
    case ShapeKind::Circle: grow = s.radius; break;
    case ShapeKind::Ring:
    case ShapeKind::Arc: grow = s.radius + s.width / 2; break;
    case ShapeKind::Frame:
    case ShapeKind::Line: grow = s.width / 2; break;
    default: break;
  }
  Box b{s.points[0].x, s.points[0].y, s.points[0].x, s.points[0].y};
  for (Point p : s.points) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return {b.x0 - grow, b.y0 - grow, b.x1 + grow, b.y1 + grow};
}

}  // namespace

std::string SourceError::text() const {
  return file + ":" + std::to_string(line) + ": " + message + " (at \"" + token + "\")";
}

std::span<const CataloguePainter> catalogue() { return kCatalogue; }

std::expected<DescriptionFile, SourceError> parse_descriptions(std::string_view file, std::string_view text) {
  DescriptionFile out;
  out.file = std::string(file);
  std::uint32_t color = 0;
  int line_no = 0;
  std::size_t pos = 0;
  // The test includes the text's size so that the loop ends only after the last line, with or
  // without a newline. After a final newline one more empty line is read and skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++line_no;
    Reader r{file, line_no, split_line(text.substr(pos, end - pos))};
    pos = end + 1;
    if (r.tokens.empty()) continue;
    auto kw = r.statement();
    if (kw == "icon") {
      IconDescription icon;
      icon.line = line_no;
      auto name = r.word("name");
      if (!name) return std::unexpected(name.error());
      icon.name = std::string(*name);
      auto size = r.number("size");
      if (!size) return std::unexpected(size.error());
      // Compared as doubles, so 48.5 is refused and the conversion below loses nothing.
      if (*size != 48 && *size != 54 && *size != 60 && *size != 72)
        return std::unexpected(r.error(r.tokens[r.next - 1], "an icon is 48, 54, 60 or 72 pixels"));
      icon.size = static_cast<std::uint32_t>(*size);
      auto c = r.color();
      if (!c) return std::unexpected(c.error());
      // Each icon restarts the current colour at its stored one, so a "color" line in the previous
      // icon does not carry over.
      icon.color = color = *c;
      if (auto done = r.finish(); !done) return std::unexpected(done.error());
      for (const auto& other : out.icons)
        if (other.name == icon.name) return std::unexpected(r.error(*name, "icon named twice"));
      out.icons.push_back(std::move(icon));
      continue;
    }
    // Guards the use of out.icons.back() further down; a "color" line before the first icon is
    // refused here as well.
    if (out.icons.empty()) return std::unexpected(r.error(kw, "a shape before the first icon"));
    if (kw == "color") {
      auto c = r.color();
      if (!c) return std::unexpected(c.error());
      if (auto done = r.finish(); !done) return std::unexpected(done.error());
      color = *c;
      continue;
    }
    auto shape = read_shape(r, color);
    if (!shape) return std::unexpected(shape.error());
    out.icons.back().shapes.push_back(std::move(*shape));
  }
  // Checked after the loop, since an icon's shapes are complete only when the next icon or the end
  // of the text is reached.
  for (const auto& icon : out.icons)
    if (icon.shapes.empty()) return std::unexpected(SourceError{out.file, icon.line, icon.name, "icon without shapes"});
  return out;
}

// Requires the file to match its painter's table exactly, in order. The first difference is
// returned, so an icon inserted in the middle is reported at its own place, as a name that does
// not fit there.
std::expected<void, SourceError> check_against_catalogue(const DescriptionFile& file) {
  const CataloguePainter* painter = nullptr;
  for (const auto& p : kCatalogue)
    if (p.file == file.file) painter = &p;
  if (!painter) return std::unexpected(SourceError{file.file, 0, file.file, "no painter reads this file"});
  for (std::size_t i = 0; i < file.icons.size(); ++i) {
    const auto& icon = file.icons[i];
    if (i >= painter->icons.size())
      return std::unexpected(SourceError{file.file, icon.line, icon.name, "icon not in the painter's table"});
    const auto& want = painter->icons[i];
    if (icon.name != want.name)
      return std::unexpected(SourceError{file.file, icon.line, icon.name,
                                         "the painter's table has \"" + std::string(want.name) + "\" here"});
    if (icon.size != want.size)
      return std::unexpected(SourceError{file.file, icon.line, std::to_string(icon.size),
                                         "icon \"" + icon.name + "\" is " + std::to_string(icon.size) +
                                             " pixels, the painter's table gives " + std::to_string(want.size)});
    if (icon.color != want.color)
      return std::unexpected(SourceError{file.file, icon.line, hex_color(icon.color),
                                         "icon \"" + icon.name + "\" is stored in " + hex_color(want.color)});
  }
  if (file.icons.size() < painter->icons.size()) {
    int last = file.icons.empty() ? 0 : file.icons.back().line;
    // All icons present have matched by now, so the entry at the file's icon count is the first
    // one missing.
    return std::unexpected(SourceError{file.file, last, std::string(painter->icons[file.icons.size()].name),
                                       "icon missing from the file"});
  }
  return {};
}

// Renders the icon with 8 by 8 samples a pixel into straight-alpha RGBA. Alpha comes from how many
// samples are covered, and colour from the covered ones alone. Pixels that no shape touches keep
// their initial zeros.
std::vector<std::uint8_t> rasterise(const IconDescription& icon) {
  constexpr int kSamples = 8;
  const std::uint32_t n = icon.size;
  std::vector<std::uint8_t> out(std::size_t{n} * n * 4, 0);
  std::vector<Box> boxes;
  for (const auto& s : icon.shapes) boxes.push_back(bounds(s));
  std::vector<const Shape*> near;
  for (std::uint32_t py = 0; py < n; ++py) {
    for (std::uint32_t px = 0; px < n; ++px) {
      near.clear();
      // Collected from last to first, so a later shape in the description paints over an earlier
      // one. The decrement sits inside the test because the index is unsigned.
      for (std::size_t i = icon.shapes.size(); i-- > 0;) {
        const Box& b = boxes[i];
        if (b.x1 >= px && b.x0 <= px + 1.0 && b.y1 >= py && b.y0 <= py + 1.0) near.push_back(&icon.shapes[i]);
      }
      if (near.empty()) continue;
      unsigned covered = 0, sum[3] = {0, 0, 0};
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of the 64 subcells: in pixel 0 they are at 0.0625, 0.1875
          // and so on up to 0.9375.
          Point p{px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples};
          for (const Shape* s : near) {  // last shape first
            if (!covers(*s, p)) continue;
            ++covered;
            sum[0] += (s->color >> 16) & 0xFF;
            sum[1] += (s->color >> 8) & 0xFF;
            sum[2] += s->color & 0xFF;
            // Only the topmost shape counts for a sample; going on would add several colours and
            // push covered beyond 64.
            break;
          }
        }
      }
      if (covered == 0) continue;
      std::uint8_t* o = &out[(std::size_t{py} * n + px) * 4];
      // Divides by the covered samples, not by all 64, so edge pixels keep the full colour and do
      // not darken. Adding half the divisor rounds to nearest.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + covered / 2) / covered);
      constexpr unsigned total = kSamples * kSamples;
      // With 32 of 64 samples covered this is (8160 + 32) / 64 = 128, and full coverage gives 255.
      o[3] = static_cast<std::uint8_t>((covered * 255 + total / 2) / total);
    }
  }
  return out;
}

// Writes one byte array an icon, one IconBitmap table a file, and the switch that picks a table.
// bitmaps must run parallel to files and their icons, and each file must be in the catalogue,
// because the painter lookups below are used without a test for a miss.
std::string generated_source(std::span<const DescriptionFile> files,
                             std::span<const std::vector<std::vector<std::uint8_t>>> bitmaps) {
  std::string out =
      "// Generated by icongen from app/theme/icons/*.icons; not kept in the repository.\n"
      "#include \"app/theme/icon_bitmaps.hpp\"\n\n"
      "namespace tavimo::theme {\n\nnamespace {\n\n";
  auto symbol_of = [&](std::size_t f, std::size_t i) {
    // Numbered by file and icon, as names like "close" occur in several sets; kIcon1_5 is the
    // sixth icon of the second file.
    return "kIcon" + std::to_string(f) + "_" + std::to_string(i);
  };
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (std::size_t i = 0; i < files[f].icons.size(); ++i) {
      const auto& icon = files[f].icons[i];
      const auto& bytes = bitmaps[f][i];
      out += "// " + files[f].file + " \"" + icon.name + "\" " + std::to_string(icon.size) + " px\n";
      out += "constexpr unsigned char " + symbol_of(f, i) + "[] =\n";
      // Octal escapes of three digits: never read into the next byte.
      for (std::size_t row = 0; row < bytes.size(); row += 64) {
        out += "    \"";
        // Breaks the data into lines of 64 bytes, which is 16 pixels; the adjacent literals join
        // into one array. The null that ends a string literal adds a byte, which IconBitmap::bytes
        // leaves out because it counts from the size.
        for (std::size_t k = row; k < std::min(bytes.size(), row + 64); ++k) {
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\%03o", bytes[k]);
          out += esc;
        }
        out += "\"\n";
      }
      out += ";\n";
    }
    out += "\n";
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto* painter = std::find_if(kCatalogue, std::end(kCatalogue),
                                       [&](const CataloguePainter& p) { return p.file == files[f].file; });
    out += "constexpr IconBitmap k" + std::string(painter->symbol) + "Icons[] = {\n";
    for (std::size_t i = 0; i < files[f].icons.size(); ++i) {
      const auto& icon = files[f].icons[i];
      // Starts as the stored colour, so an icon of one colour repeats it. With several other
      // colours, the last shape that differs decides.
      std::uint32_t second = icon.color;
      for (const auto& s : icon.shapes)
        if (s.color != icon.color) second = s.color;
      char colors[40];
      std::snprintf(colors, sizeof colors, "0x%06X, 0x%06X", icon.color, second);
      out += "    {\"" + icon.name + "\", " + std::to_string(icon.size) + ", " + symbol_of(f, i) + ", " + colors + "},\n";
    }
    out += "};\n";
  }
  out += "\n}  // namespace\n\nstd::span<const IconBitmap> icon_bitmaps(IconSet set) {\n  switch (set) {\n";
  for (const auto& file : files) {
    const auto* painter = std::find_if(kCatalogue, std::end(kCatalogue),
                                       [&](const CataloguePainter& p) { return p.file == file.file; });
    out += "    case IconSet::" + std::string(painter->symbol) + ": return k" + std::string(painter->symbol) + "Icons;\n";
  }
  // The return after the switch gives an empty span for a set whose file was not passed in.
  out += "  }\n  return {};\n}\n\n}  // namespace tavimo::theme\n";
  return out;
}

// Cells fill row by row, and each icon starts 4 pixels in from its cell's corner: index 0 is at
// 4,4, and index kSheetColumns starts the second row.
std::array<std::uint32_t, 2> sheet_origin(std::size_t index) {
  auto column = static_cast<std::uint32_t>(index % kSheetColumns);
  auto row = static_cast<std::uint32_t>(index / kSheetColumns);
  return {column * kSheetCell + 4, row * kSheetCell + 4};
}

// Draws the bitmaps over an opaque background, in the order given. sizes must hold the side of
// each bitmap at the same index, since the pixel offsets are worked out from it.
Sheet contact_sheet(std::span<const std::vector<std::uint8_t>> bitmaps, std::span<const std::uint32_t> sizes) {
  Sheet sheet;
  // Rounds up so that a partly filled last row gets its space; an empty list still yields one row
  // of background.
  auto rows = static_cast<std::uint32_t>((bitmaps.size() + kSheetColumns - 1) / kSheetColumns);
  sheet.width = kSheetColumns * kSheetCell;
  sheet.height = std::max(rows, 1u) * kSheetCell;
  sheet.rgba.resize(std::size_t{sheet.width} * sheet.height * 4);
  const std::uint8_t bg[3] = {kSheetBackground >> 16, (kSheetBackground >> 8) & 0xFF, kSheetBackground & 0xFF};
  for (std::size_t i = 0; i < sheet.rgba.size(); i += 4) {
    sheet.rgba[i] = bg[0];
    sheet.rgba[i + 1] = bg[1];
    sheet.rgba[i + 2] = bg[2];
    sheet.rgba[i + 3] = 255;
  }
  for (std::size_t k = 0; k < bitmaps.size(); ++k) {
    auto [ox, oy] = sheet_origin(k);
    std::uint32_t n = sizes[k];
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint8_t* s = &bitmaps[k][(std::size_t{y} * n + x) * 4];
        std::uint8_t* d = &sheet.rgba[(std::size_t{oy + y} * sheet.width + ox + x) * 4];
        // Blends straight alpha over the background, with 127 added to round to nearest. Alpha 0
        // gives the background exactly and 255 gives the icon's colour; the sheet's own alpha
        // stays 255.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * s[3] + bg[c] * (255 - s[3]) + 127) / 255);
      }
    }
  }
  return sheet;
}

}  // namespace tavimo::theme::icongen
