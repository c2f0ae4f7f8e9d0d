#pragma once
// The icons' vector descriptions: the line format of app/theme/icons/*.icons, its reader, the catalogue
// every description is checked against, the rasteriser, the generated source and the contact sheet.
//
// Format, one statement a line, `#` followed by a blank (or at a line's start) begins a comment:
//   icon <name> <size> <#RRGGBB>              starts an icon of size × size pixels in its stored colour
//   color <#RRGGBB>                           the colour of the shapes that follow (until the next icon)
//   circle <cx> <cy> <r>                      filled disc
//   ring <cx> <cy> <r> <width>                ring centred on radius r
//   rect <x0> <y0> <x1> <y1> [radius]         filled rectangle, rounded corners
//   frame <x0> <y0> <x1> <y1> <radius> <width>  stroked rectangle, the stroke centred on its outline
//   polygon <x,y> <x,y> <x,y> ...             filled, non-zero winding
//   line <width> <round|butt> <x,y> <x,y> ... polyline (round joins)
//   arc <cx> <cy> <r> <width> <from> <to> <round|butt>  degrees, 0 = +x, clockwise on screen (y down)
// Coordinates are pixel units of the icon's grid, (0,0) its top-left corner.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::theme::icongen {

struct Point {
  double x = 0;
  double y = 0;
};

enum class ShapeKind : std::uint8_t { Circle, Ring, Rect, Frame, Polygon, Line, Arc };

struct Shape {
  ShapeKind kind = ShapeKind::Circle;
  std::vector<Point> points;  // centre / corners / vertices
  double radius = 0;          // circle, ring, arc; corner radius of rect and frame
  double width = 0;           // stroke width
  double from = 0, to = 0;    // arc, degrees
  bool round_caps = false;
  std::uint32_t color = 0;    // 0xRRGGBB
};

struct IconDescription {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t color = 0;  // stored colour
  std::vector<Shape> shapes;
  int line = 0;  // of its header
};

struct DescriptionFile {
  std::string file;  // as named in errors (the file name without folders)
  std::vector<IconDescription> icons;
};

struct SourceError {
  std::string file;
  int line = 0;
  std::string token;
  std::string message;
  // "<file>:<line>: <message> (at "<token>")"
  std::string text() const;
};

// The painters' tables: the names, sizes and stored colours the descriptions must give.
struct CatalogueIcon {
  std::string_view name;
  std::uint32_t size;
  std::uint32_t color;
};
struct CataloguePainter {
  std::string_view file;    // "stats.icons"
  std::string_view symbol;  // the IconSet enumerator
  std::span<const CatalogueIcon> icons;
};
std::span<const CataloguePainter> catalogue();

// Reads one description file's text; `file` names it in errors.
std::expected<DescriptionFile, SourceError> parse_descriptions(std::string_view file, std::string_view text);
// The file's icons against its painter's table: same names in the same order, sizes and stored colours.
std::expected<void, SourceError> check_against_catalogue(const DescriptionFile& file);

// RGBA8, straight alpha, rows from the top: 8 × 8 samples a pixel, the last shape covering a sample
// gives its colour; alpha = covered share, colour = mean of the covered samples.
std::vector<std::uint8_t> rasterise(const IconDescription& icon);

// The generated C++ source of every icon, files in catalogue order.
std::string generated_source(std::span<const DescriptionFile> files,
                             std::span<const std::vector<std::vector<std::uint8_t>>> bitmaps);

// The contact sheet: every icon at 1:1 on #101214, in catalogue order, in cells of kSheetCell pixels.
inline constexpr std::uint32_t kSheetCell = 80;
inline constexpr std::uint32_t kSheetColumns = 10;
inline constexpr std::uint32_t kSheetBackground = 0x101214;
struct Sheet {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// The top-left pixel of the icon with this index in sheet order.
std::array<std::uint32_t, 2> sheet_origin(std::size_t index);
Sheet contact_sheet(std::span<const std::vector<std::uint8_t>> bitmaps, std::span<const std::uint32_t> sizes);

}  // namespace tavimo::theme::icongen
