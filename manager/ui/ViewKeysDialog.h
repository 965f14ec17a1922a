#pragma once
// A key pair's details, read only.
#include <FL/Fl_Text_Buffer.H>

#include <cstdint>
#include <string>

#include "manager/ui/FLDialog.h"
#include "manager/ui/TextView.h"
#include "transport/TokenObjectRecords.h"

namespace manager::ui {

class FLInputWithPlaceholder;

// A read-only value of many lines: wrapped between its words at the box's width, scrolled with its
// bar or the wheel, selectable for copying, framed while it has the keyboard. Its box takes as many
// whole lines as fit the room it is given (h), so no line shows cut through.
class FLWrappedValue : public FLTextView {
 public:
  FLWrappedValue(int x, int y, int w, int h, const std::string& text, int textSize, float scale);
  ~FLWrappedValue() override;
  const std::string& text() const { return text_; }
  void draw() override;
  // The height of one line of the text.
  int lineHeight() const;

 private:
  // Wrapping and line heights measure the text, which needs the display: without one yet, they
  // wait for the first draw.
  void attachText();
  void fitWholeLines();

  std::string text_;
  int room_;
  Fl_Text_Buffer buffer_;
  bool attached_ = false;
};

// "RSA 1024" ... "ECC 521" by the key pair's algorithm code; unknown codes read "RSA 2048".
const char* keyAlgorithmName(uint32_t code);
// Each byte as two upper-case hexadecimal digits and a blank.
std::string spacedHex(const uint8_t* bytes, size_t length);

class ViewKeysDialog : public FLDialog {
 public:
  ViewKeysDialog(float sx, float sy, const VelqorKeyPair& keyPair, bool privateKeyAvailable);
  // Name, Id, Algorithm and Private Key; the public key, too long for one line, wraps in its own box.
  FLInputWithPlaceholder* fields[4] = {};
  FLWrappedValue* publicKey = nullptr;
};

}  // namespace manager::ui
