/*
 * Shows one key pair read from the token in five rows: four read-only one-line inputs, then a
 * wrapping text view for the public key, with a centred OK button below. Two helpers turn the
 * algorithm code into a name and raw bytes into spaced hex. Without a display at construction,
 * FLWrappedValue waits until its first draw to attach its buffer and shrink to whole lines.
 */
#include "manager/ui/ViewKeysDialog.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstring>

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/PlaceholderInputs.h"

namespace manager::ui {

// Any code not listed here, 2 included, reads "RSA 2048".
const char* keyAlgorithmName(uint32_t code) {
  switch (code) {
    case 1:
      return "RSA 1024";
    case 3:
      return "RSA 3072";
    case 4:
      return "RSA 4096";
    case 5:
      return "ECC 256";
    case 6:
      return "ECC 384";
    case 7:
      return "ECC 521";
    default:
      return "RSA 2048";
  }
}

std::string spacedHex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives exactly three characters. For example, {0xAB, 0x01} gives "AB 01 " with a
  // trailing blank; zero bytes give an empty string.
  text.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    // The high nibble picks the first digit: 0xAB >> 4 is 10, which gives 'A'.
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
    text += ' ';
  }
  return text;
}

FLWrappedValue::FLWrappedValue(int x, int y, int w, int h, const std::string& text, int textSize, float scale)
    : FLTextView(x, y, w, h), text_(text), room_(h) {
  registerInputBoxType();
  box(kFieldBox);
  color(FL_WHITE);
  textfont(FL_HELVETICA);
  textsize(textSize);
  textcolor(0x191C2600);
  frameRadius = 10;  // the field box's corners
  // The bar is never narrower than 8 pixels; at scale 1.2 it is 12.
  scrollbar_width(std::max(8, static_cast<int>(10 * scale)));
  scrollbar_align(FL_ALIGN_RIGHT);
  if (fl_display) attachText();
}

// The buffer_ member is destroyed before the Fl_Text_Display base destructor runs, so the display
// lets go of it first.
FLWrappedValue::~FLWrappedValue() { buffer(nullptr); }

int FLWrappedValue::lineHeight() const {
  fl_font(textfont(), textsize());
  return fl_height();
}

void FLWrappedValue::fitWholeLines() {
  // Fl_Text_Display keeps one pixel above and below its text inside the box's frame.
  const int frame = Fl::box_dh(box()) + 2;
  int line = lineHeight();
  // At least one line is kept. For example, a room of 200, a frame of 6 and lines of 22 give 8
  // lines and a height of 182. The min below caps a single line that does not fit at the room
  // itself.
  int lines = std::max(1, (room_ - frame) / line);
  size(w(), std::min(room_, frame + lines * line));
}

void FLWrappedValue::attachText() {
  attached_ = true;
  // The box is fitted before the text goes in, so wrapping measures the final width and height.
  fitWholeLines();
  buffer(&buffer_);
  buffer_.text(text_.c_str());
  wrap_mode(WRAP_AT_BOUNDS, 0);
}

void FLWrappedValue::draw() {
  // The first draw without a display does the deferred attach. It then redraws the whole view and
  // the window, so the strip the shrunk box leaves behind is repainted.
  if (!attached_) {
    attachText();
    damage(FL_DAMAGE_ALL);
    if (window()) window()->redraw();  // the strip below a box made shorter
  }
  FLTextView::draw();
}

ViewKeysDialog::ViewKeysDialog(float sx, float sy, const VelqorKeyPair& keyPair, bool privateKeyAvailable)
    : FLDialog(px(850, sx), px(620, sy), sx, sy, "view_key.png", "ViewKeysDialog") {
  setInset(0);
  // Lengths from the token are kept within their arrays.
  size_t idLength = std::min<size_t>(keyPair.objectIdLength, sizeof keyPair.objectId);
  size_t keyLength = std::min<size_t>(keyPair.publicKeyLength, sizeof keyPair.publicKey);
  std::string values[5] = {std::string(keyPair.label, strnlen(keyPair.label, sizeof keyPair.label)),
                           spacedHex(keyPair.objectId, idLength), keyAlgorithmName(keyPair.algorithm),
                           privateKeyAvailable ? "Available" : "Not Available",
                           spacedHex(keyPair.publicKey, keyLength)};
  static const char* const labels[5] = {"Name", "Id", "Algorithm", "Private Key", "Public Key"};
  int rowH = px(42, sy);
  // At scale 1 the fields start at x 205 and are 560 wide.
  int fieldX = px(65, sx) + px(140, sx), fieldW = px(700, sx) - px(140, sx);
  // The 25 is added unscaled; at scale 1, OK stands at y 475.
  int okY = px(450, sy) + 25;
  for (int i = 0; i < 5; ++i) {
    // At scale 1 the rows start at y 200, 250, 300, 350 and 400.
    int y = px(200, sy) + i * (rowH + px(8, sy));
    makeLabel(px(65, sx), y, px(140, sx), rowH, labels[i], scaledFont(19, sy), FL_HELVETICA_BOLD, FL_ALIGN_LEFT);
    if (i < 4) {
      fields[i] = makeInput(fieldX, y, fieldW, rowH, nullptr, scaledFont(18, sy), 1.0f);
      fields[i]->value(values[i].c_str());
      fields[i]->readonly(1);
      fields[i]->selection_color(kSelectionColour);
    } else {
      // Down to just above OK: as many whole lines of the key as fit there show at a time.
      publicKey = new FLWrappedValue(fieldX, y, fieldW, okY - px(10, sy) - y, values[i], scaledFont(18, sy), sx);
    }
  }
  makeAcceptButton((w() - px(kChoiceButtonW, sx)) / 2, okY, px(kChoiceButtonW, sx), px(kChoiceButtonH, sy), this,
                   "ok.png");
  end();
}

}  // namespace manager::ui
