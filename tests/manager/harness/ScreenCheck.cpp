/*
 * Measures what a binary PPM screenshot shows inside a rectangle. It parses the header with
 * readField, loads the whole pixel body, then checks each pixel of the rectangle, clipped to the
 * image, against the background colour and a darkness test. An unreadable header, a maximum other
 * than 255 or a short body returns the default RegionColours, with read false.
 */
#include "tests/manager/harness/ScreenCheck.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace gui_harness {

namespace {

// Reads one header field of a PPM file, skipping blanks and comments.
bool readField(std::istream& in, int& value) {
  in >> std::ws;
  // Header comments run from '#' to the end of the line, and several may follow one another with
  // blanks between them.
  while (in.peek() == '#') {
    std::string comment;
    std::getline(in, comment);
    in >> std::ws;
  }
  return static_cast<bool>(in >> value);
}

}  // namespace

RegionColours regionColours(const std::string& ppmPath, int x, int y, int width, int height, unsigned background) {
  RegionColours colours;
  std::ifstream in(ppmPath, std::ios::binary);
  std::string magic;
  int imageWidth = 0, imageHeight = 0, maximum = 0;
  if (!(in >> magic) || magic != "P6" || !readField(in, imageWidth) || !readField(in, imageHeight) ||
      !readField(in, maximum) || maximum != 255)
    return colours;
  // The format allows exactly one whitespace byte before the pixels; skipping more with >> could
  // swallow pixel bytes whose values happen to be whitespace.
  in.get();  // the one blank after the header
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every in-image index below stays inside the vector once this holds, so a truncated file gives
  // read false instead.
  if (pixels.size() < static_cast<size_t>(imageWidth) * imageHeight * 3) return colours;
  long total = 0, matching = 0;
  // The rectangle is clipped only at the image's right and bottom edges: a 100-wide region at x
  // 1250 on a 1280-wide image counts 30 columns.
  for (int row = y; row < y + height && row < imageHeight; ++row)
    for (int column = x; column < x + width && column < imageWidth; ++column) {
      const unsigned char* p = &pixels[(static_cast<size_t>(row) * imageWidth + column) * 3];
      ++total;
      // Packs the channels as 0xRRGGBB, the same form as `background`: red 0x12, green 0x34 and
      // blue 0x56 give 0x123456.
      unsigned rgb = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
      if (rgb == background) ++matching;
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++colours.darkPixels;
    }
  // A fully clipped or empty rectangle leaves read false, so no pixels can be told apart from no
  // match.
  colours.read = total > 0;
  // For example, 60 matching pixels out of 100 counted give 0.6.
  colours.backgroundShare = total ? static_cast<double>(matching) / total : 0;
  return colours;
}

}  // namespace gui_harness
