// Draws the KIV mark and writes the application icons into a directory:
//   32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico (PNG entries 16/32/48/256),
//   icon.icns (PNG entries 16 to 1024 px) and kiv.svg.
// The artwork is defined once, on a 256-unit grid, and drawn both with cairo and as SVG.
//
// Usage: make_icons <output directory>
// Run it by hand when the artwork changes and commit what it writes.

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Artwork coordinates are in these units, with y pointing down. At 32 px one unit is 32 / 256 =
// 0.125 px. The SVG header in render_svg spells out 256 itself, so it has to change together with
// this value.
constexpr double kGrid = 256.0;

// The rounded tile.
constexpr double kTileInset = 16.0;
// Must stay at or below half the tile's side, here 224 / 2 = 112, or the corner arcs would
// overlap.
constexpr double kTileRadius = 56.0;
constexpr const char* kTileTop = "#2b2b36";
constexpr const char* kTileBottom = "#111116";
constexpr const char* kTileEdge = "#ffffff";
constexpr double kTileEdgeAlpha = 0.09;

// The "K": a stem and two arms of the same weight. The arms are thick strokes cut by the
// horizontal band of the letter, which squares off their ends like a sans-serif K.
constexpr double kStemLeft = 56.0, kStemRight = 96.0;
// These limits set the stem's height and also the clip that trims the arms, so moving them
// reshapes both.
constexpr double kLetterTop = 64.0, kLetterBottom = 192.0;
constexpr double kArmWidth = 40.0;
// The centre line of a stroke in grid units. The stroke extends half of kArmWidth to either side
// of it.
struct Segment {
  double x0, y0, x1, y1;
};
// Starts inside the stem, whose right edge is at 96, so no gap shows, and ends at y = 36, above
// the letter's top at 64, so that the clip makes the flat end.
constexpr Segment kUpperArm{88.0, 150.0, 188.0, 36.0};
// Starts almost on the upper arm's centre line, which passes y = 115.8 at x = 118, and runs past
// the letter's bottom at 192 to be cut there.
constexpr Segment kLowerArm{118.0, 118.0, 204.0, 222.0};
// The left limit lies within the stem, so the arms cannot stick out on its far side. The right
// limit is clear of both arms, which reach about x = 205 inside the band.
constexpr double kArmClipLeft = 82.0, kArmClipRight = 222.0;
constexpr const char* kLetter = "#ececf2";
constexpr const char* kAccent = "#8f96ff";

struct Rgb {
  double r, g, b;
};

// Expects '#' and six hex digits, and scales each channel to the 0 to 1 range cairo uses:
// "#8f96ff" gives about 0.561, 0.588 and 1. If no digits can be read, value stays 0 and the result
// is black.
Rgb parse_colour(const char* hex) {
  unsigned value = 0;
  std::sscanf(hex + 1, "%6x", &value);
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

void set_colour(cairo_t* cr, const char* hex, double alpha = 1.0) {
  Rgb c = parse_colour(hex);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Adds a closed path without painting it. Cairo angles grow clockwise when y points down, so the
// arcs run from top right round to top left, and cairo joins each to the next with a straight
// side. The new sub-path prevents a line from an earlier current point to the first arc.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Needs a context with no scaling applied yet, and leaves it scaled. Later shapes cover earlier
// ones, so the tile must come first and the accent arm last.
void draw_mark(cairo_t* cr, int size) {
  double scale = size / kGrid;
  cairo_scale(cr, scale, scale);

  const double tile = kGrid - 2 * kTileInset;
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, kTileInset, 0, kGrid - kTileInset);
  Rgb top = parse_colour(kTileTop), bottom = parse_colour(kTileBottom);
  cairo_pattern_add_color_stop_rgb(gradient, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(gradient, 1, bottom.r, bottom.g, bottom.b);
  rounded_rect(cr, kTileInset, kTileInset, tile, tile, kTileRadius);
  cairo_set_source(cr, gradient);
  // Keeps the path after filling, because the clip below is made from it.
  cairo_fill_preserve(cr);
  // The context holds its own reference to the gradient, so this releases only the one created
  // here.
  cairo_pattern_destroy(gradient);
  // A hairline edge that keeps the tile visible on dark panels, at least one device pixel wide.
  double edge = std::max(1.0 / scale, 2.0);
  cairo_save(cr);
  // Clipping uses up the path, which is why the rectangle is built again for the stroke.
  cairo_clip(cr);
  rounded_rect(cr, kTileInset, kTileInset, tile, tile, kTileRadius);
  // A stroke is centred on its path and the clip removes the outer half, so the width is doubled.
  // At 32 px edge is 8 units, and of the 16-unit stroke 8 units, or one pixel, remain. At 256 px
  // edge is 2 and the stroke 4, the width render_svg writes.
  cairo_set_line_width(cr, 2 * edge);
  set_colour(cr, kTileEdge, kTileEdgeAlpha);
  cairo_stroke(cr);
  cairo_restore(cr);

  set_colour(cr, kLetter);
  cairo_rectangle(cr, kStemLeft, kLetterTop, kStemRight - kStemLeft, kLetterBottom - kLetterTop);
  cairo_fill(cr);

  cairo_save(cr);
  cairo_rectangle(cr, kArmClipLeft, kLetterTop, kArmClipRight - kArmClipLeft, kLetterBottom - kLetterTop);
  cairo_clip(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, kArmWidth);
  cairo_move_to(cr, kUpperArm.x0, kUpperArm.y0);
  cairo_line_to(cr, kUpperArm.x1, kUpperArm.y1);
  // Still painted in the letter colour set before the stem, since cairo_save keeps the current
  // source.
  cairo_stroke(cr);
  set_colour(cr, kAccent);
  cairo_move_to(cr, kLowerArm.x0, kLowerArm.y0);
  cairo_line_to(cr, kLowerArm.x1, kLowerArm.y1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Pixels the mark does not cover stay transparent, as a new image surface starts out cleared. A
// surface that could not be created makes the PNG write return an error, so the status check below
// catches that too.
std::optional<std::string> render_png(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw_mark(cr, size);
  cairo_destroy(cr);
  std::string png;
  // Cairo delivers the PNG in pieces, and the callback appends each to the string passed as
  // closure.
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  // Released before the status is examined, so the failure return does not leak it.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return png;
}

// Default stream formatting drops trailing zeros, so 88.0 becomes "88".
std::string svg_number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string svg_line(const Segment& s) {
  return "x1=\"" + svg_number(s.x0) + "\" y1=\"" + svg_number(s.y0) + "\" x2=\"" + svg_number(s.x1) + "\" y2=\"" +
         svg_number(s.y1) + "\"";
}

// Repeats the shapes and painting order of draw_mark from the same constants. A step added there
// must be added here by hand, or the SVG and the PNGs will differ.
std::string render_svg() {
  const double tile = kGrid - 2 * kTileInset;
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
      << "  <title>KIV</title>\n"
      << "  <defs>\n"
      << "    <linearGradient id=\"tile\" x1=\"0\" y1=\"" << kTileInset << "\" x2=\"0\" y2=\"" << kGrid - kTileInset
      << "\" gradientUnits=\"userSpaceOnUse\">\n"
      << "      <stop offset=\"0\" stop-color=\"" << kTileTop << "\"/>\n"
      << "      <stop offset=\"1\" stop-color=\"" << kTileBottom << "\"/>\n"
      << "    </linearGradient>\n"
      << "    <clipPath id=\"tile-clip\">\n"
      << "      <rect x=\"" << kTileInset << "\" y=\"" << kTileInset << "\" width=\"" << tile << "\" height=\"" << tile
      << "\" rx=\"" << kTileRadius << "\"/>\n"
      << "    </clipPath>\n"
      << "    <clipPath id=\"arms\">\n"
      << "      <rect x=\"" << kArmClipLeft << "\" y=\"" << kLetterTop << "\" width=\"" << kArmClipRight - kArmClipLeft
      << "\" height=\"" << kLetterBottom - kLetterTop << "\"/>\n"
      << "    </clipPath>\n"
      << "  </defs>\n"
      << "  <rect x=\"" << kTileInset << "\" y=\"" << kTileInset << "\" width=\"" << tile << "\" height=\"" << tile
      << "\" rx=\"" << kTileRadius << "\" fill=\"url(#tile)\"/>\n"
      << "  <rect x=\"" << kTileInset << "\" y=\"" << kTileInset << "\" width=\"" << tile << "\" height=\"" << tile
      << "\" rx=\"" << kTileRadius << "\" fill=\"none\" stroke=\"" << kTileEdge << "\" stroke-opacity=\""
      << kTileEdgeAlpha << "\" stroke-width=\"4\" clip-path=\"url(#tile-clip)\"/>\n"
      << "  <rect x=\"" << kStemLeft << "\" y=\"" << kLetterTop << "\" width=\"" << kStemRight - kStemLeft
      << "\" height=\"" << kLetterBottom - kLetterTop << "\" fill=\"" << kLetter << "\"/>\n"
      << "  <g clip-path=\"url(#arms)\" stroke-width=\"" << kArmWidth << "\" stroke-linecap=\"butt\">\n"
      << "    <line " << svg_line(kUpperArm) << " stroke=\"" << kLetter << "\"/>\n"
      << "    <line " << svg_line(kLowerArm) << " stroke=\"" << kAccent << "\"/>\n"
      << "  </g>\n"
      << "</svg>\n";
  return svg.str();
}

void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// ICO with PNG-compressed entries (allowed since Windows Vista).
std::string make_ico(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // type: icon
  put_le16(out, static_cast<std::uint16_t>(images.size()));
  // Image data begins after the 6-byte header and one 16-byte directory entry per image: with four
  // images, at 6 + 64 = 70.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    // Width and height have one byte each, so 256 does not fit and is stored as 0.
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));  // 0 means 256
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(0);   // colours in palette
    out.push_back(0);   // reserved
    put_le16(out, 1);   // colour planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(png.size()));
    put_le32(out, offset);
    // The next image starts where this one ends, which holds only while the data is appended below
    // in directory order.
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

// ICNS with PNG entries, each under the type code for its pixel size and density.
std::string make_icns(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, png] : entries) {
    // The type must be exactly four characters, since the reader finds the length right after it.
    body += type;
    // The length counts the 4-byte type and the length field itself, hence the 8. The same applies
    // to the whole file's header below.
    put_be32(body, static_cast<std::uint32_t>(8 + png.size()));
    body += png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(8 + body.size()));
  return out + body;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check has to come afterwards to notice a late write error.
  // A failed open is caught by the same check.
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  // The error_code overload does not throw. If the directory cannot be made, the first write_file
  // fails and reports it.
  std::filesystem::create_directories(dir, ec);

  std::vector<std::pair<int, std::string>> pngs;
  // All sizes are rendered before anything is written, so a rendering failure leaves existing
  // icons untouched.
  for (int size : {16, 32, 48, 64, 128, 256, 512, 1024}) {
    auto png = render_png(size);
    if (!png) {
      std::fprintf(stderr, "make_icons: cannot render %d px\n", size);
      return 1;
    }
    pngs.emplace_back(size, std::move(*png));
  }
  // Returns a reference into pngs, which must not grow while it is in use. Asking for a size
  // absent from the loop above aborts.
  auto png_of = [&](int size) -> const std::string& {
    for (const auto& [s, png] : pngs) {
      if (s == size) return png;
    }
    std::abort();
  };

  // The chain stops at the first failed write, and files already written remain. Some ICNS types
  // share an image: ic11 is 16 points at double density, so it uses the same 32 px PNG as icp5.
  bool ok = write_file(dir / "32x32.png", png_of(32)) && write_file(dir / "128x128.png", png_of(128)) &&
            write_file(dir / "128x128@2x.png", png_of(256)) &&
            write_file(dir / "icon.ico",
                       make_ico({{16, png_of(16)}, {32, png_of(32)}, {48, png_of(48)}, {256, png_of(256)}})) &&
            write_file(dir / "icon.icns", make_icns({{"icp4", png_of(16)},
                                                     {"icp5", png_of(32)},
                                                     {"ic11", png_of(32)},
                                                     {"icp6", png_of(64)},
                                                     {"ic12", png_of(64)},
                                                     {"ic07", png_of(128)},
                                                     {"ic08", png_of(256)},
                                                     {"ic13", png_of(256)},
                                                     {"ic09", png_of(512)},
                                                     {"ic14", png_of(512)},
                                                     {"ic10", png_of(1024)}})) &&
            write_file(dir / "kiv.svg", render_svg());
  return ok ? 0 : 1;
}
