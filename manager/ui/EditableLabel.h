#pragma once
// A bold green label that shortens itself with "..." and turns into a field for renaming. It
// belongs to one token (its serial) and tells its observer of a committed edit; it never commits
// while hidden or after it is gone.
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>

#include <string>

class Fl_Box;

namespace manager::ui {

class FLEditableLabelObserver {
 public:
  virtual ~FLEditableLabelObserver() = default;
  virtual void onLabelChanged(const std::string& newText) = 0;
};

class FLEditableInput : public Fl_Input {
 public:
  FLEditableInput(int x, int y, int w, int h);
  int handle(int event) override;
};

class FLEditableLabel : public Fl_Group {
 public:
  FLEditableLabel(int x, int y, int w, int h, const char* text, int maximumWidth, FLEditableLabelObserver* observer,
                  int fontSize);
  ~FLEditableLabel() override;
  void setText(const std::string& text);
  void startEditing();

  const std::string& text() const { return text_; }
  const std::string& serial() const { return serial_; }
  void setSerial(const std::string& serial) { serial_ = serial; }
  Fl_Box* display() const { return display_; }
  FLEditableInput* editor() const { return editor_; }
  bool editing() const;
  // Whether the field had the keyboard when the last edit ended (Enter, Escape), rather than the
  // keyboard leaving it for another control.
  bool keyboardAtEnd() const { return keyboardAtEnd_; }

 private:
  static void commitCallback(Fl_Widget*, void* self);
  void commit();

  Fl_Box* display_ = nullptr;
  FLEditableInput* editor_ = nullptr;
  FLEditableLabelObserver* observer_;
  int maximumWidth_;
  int fontSize_;
  std::string text_;
  std::string serial_;
  bool dying_ = false;
  bool keyboardAtEnd_ = false;
};

}  // namespace manager::ui
