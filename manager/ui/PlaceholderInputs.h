#pragma once
// Rounded text fields with a grey placeholder, a green ring while focused and a grey one under the
// pointer; the secret one shows dots.
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>

#include <string>

namespace manager::ui {

// The fields' box (shadow, fill, outline), registered once per process.
void registerInputBoxType();

// The drawing and event rules both field classes share.
class FieldLook {
 public:
  explicit FieldLook(const char* placeholder) : placeholder_(placeholder ? placeholder : "") {}
  const std::string& placeholder() const { return placeholder_; }
  bool hovered() const { return hovered_; }
  float scale = 1.0f;

 protected:
  void drawField(Fl_Input_* input);
  // -1: not handled here.
  int handleField(Fl_Input_* input, int event);

  std::string placeholder_;
  bool hovered_ = false;
};

class FLInputWithPlaceholder : public Fl_Input, public FieldLook {
 public:
  FLInputWithPlaceholder(int x, int y, int w, int h, const char* placeholder);
  ~FLInputWithPlaceholder() override;
  void draw() override;
  int handle(int event) override;
};

class FLSecretInputWithPlaceholder : public Fl_Secret_Input, public FieldLook {
 public:
  FLSecretInputWithPlaceholder(int x, int y, int w, int h, const char* placeholder);
  // The typed secret does not outlive the field.
  ~FLSecretInputWithPlaceholder() override;
  void draw() override;
  int handle(int event) override;
};

FLInputWithPlaceholder* makeInput(int x, int y, int w, int h, const char* placeholder, int textSize, float scale);
FLSecretInputWithPlaceholder* makeSecretInput(int x, int y, int w, int h, const char* placeholder, int textSize,
                                              float scale);

// Overwrites the field's text buffer before emptying it.
void wipeInput(Fl_Input_* input);

}  // namespace manager::ui
