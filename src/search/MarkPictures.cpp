/*
 * Builds the two "Complete" column marks as whole in-memory BMP files. Each picture is drawn on
 * its first request and then kept in a function-local static. drawBitmap writes the 14-byte file
 * header and the 40-byte info header, then tests every pixel centre against each stroke with
 * distanceToStroke. A pixel within 1.0 of any stroke takes the ink colour, and every other pixel
 * stays white.
 */
#include "search/MarkPictures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace tarvik {
namespace {

// All stroke coordinates below are in these pixel units; rowBytes, and with it each row's padding,
// follows from kWidth.
constexpr int kWidth = 13;
constexpr int kHeight = 14;

struct Point {
    double x, y;
};
struct Stroke {
    Point from, to;
};
struct Colour {
    std::uint8_t red, green, blue;
};

// Projects p onto the stroke's line, and clamping t to 0..1 keeps the nearest point on the
// segment, so stroke ends come out round rather than running on.
double distanceToStroke(Point p, const Stroke& s) {
    double dx = s.to.x - s.from.x, dy = s.to.y - s.from.y;
    double t = ((p.x - s.from.x) * dx + (p.y - s.from.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    double nx = s.from.x + t * dx - p.x, ny = s.from.y + t * dy - p.y;
    return std::sqrt(nx * nx + ny * ny);
}

// Lowest byte first, as BMP fields are stored: 54 in 4 bytes gives 0x36 0x00 0x00 0x00.
void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Draws thick strokes in `ink` on white; pixel rows go bottom-up as the format wants.
std::string drawBitmap(std::initializer_list<Stroke> strokes, Colour ink) {
    // Each row of 3-byte pixels is rounded up to a multiple of 4: 13 × 3 = 39 becomes 40, leaving
    // one padding byte per row. pixelBytes is then 40 × 14 = 560, and the file is 54 + 560 = 614
    // bytes.
    constexpr std::uint32_t rowBytes = (kWidth * 3 + 3) / 4 * 4;
    constexpr std::uint32_t pixelBytes = rowBytes * kHeight;
    std::string bmp = "BM";
    putLittleEndian(bmp, 14 + 40 + pixelBytes, 4);
    putLittleEndian(bmp, 0, 4);
    putLittleEndian(bmp, 14 + 40, 4);
    putLittleEndian(bmp, 40, 4); // the info header
    putLittleEndian(bmp, kWidth, 4);
    putLittleEndian(bmp, kHeight, 4);
    putLittleEndian(bmp, 1, 2);  // planes
    putLittleEndian(bmp, 24, 2); // bits per pixel
    putLittleEndian(bmp, 0, 4);  // no compression
    putLittleEndian(bmp, pixelBytes, 4);
    putLittleEndian(bmp, 2835, 4); // 72 dots per inch
    putLittleEndian(bmp, 2835, 4);
    putLittleEndian(bmp, 0, 4);
    putLittleEndian(bmp, 0, 4);
    // The first row written is row 13, the bottom of the picture, so a stroke's y counts down from
    // the top edge.
    for (int row = kHeight - 1; row >= 0; --row) {
        for (int column = 0; column < kWidth; ++column) {
            // Sampling the pixel centre keeps the strokes symmetric about the .5 coordinates used
            // below.
            Point centre{column + 0.5, row + 0.5};
            bool inked = std::any_of(strokes.begin(), strokes.end(),
                                     [&](const Stroke& s) { return distanceToStroke(centre, s) <= 1.0; });
            Colour c = inked ? ink : Colour{255, 255, 255};
            bmp.push_back(static_cast<char>(c.blue));
            bmp.push_back(static_cast<char>(c.green));
            bmp.push_back(static_cast<char>(c.red));
        }
        // Pads the row from 39 to 40 bytes.
        bmp.append(rowBytes - kWidth * 3, '\0');
    }
    return bmp;
}

} // namespace

// The short arm runs from left-middle down to (5, 10.5), and the long arm rises from there to the
// upper right. Static initialisation runs once, so every caller gets the same string.
const std::string& CompleteMarkPicture() {
    static const std::string tick =
        drawBitmap({{{2.5, 7.5}, {5.0, 10.5}}, {{5.0, 10.5}, {10.5, 3.0}}}, {0, 160, 0});
    return tick;
}

// Two diagonals crossing at the centre, drawn in red.
const std::string& IncompleteMarkPicture() {
    static const std::string cross =
        drawBitmap({{{3.0, 3.5}, {10.0, 10.5}}, {{10.0, 3.5}, {3.0, 10.5}}}, {210, 0, 0});
    return cross;
}

} // namespace tarvik
