#pragma once
// Form controls in the kit's look for dialogs that ask for more than a password: a choice list,
// tick boxes and round choices, and a field for a count. Each shows the kit's focus frame while it
// has the keyboard and acts on the keys users expect: the arrow keys step a choice or a count,
// Space ticks a box, picks a round choice or opens a list; the arrow keys pick a round choice too.
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Round_Button.H>

#include <functional>
#include <string>
#include <vector>

#include "manager/ui/PlaceholderInputs.h"

namespace manager::ui {

class FLFormChoice : public Fl_Choice {
 public:
  FLFormChoice(int x, int y, int w, int h, int textSize);
  int handle(int event) override;
  void draw() override;
  // Adds an entry that shows the text as it is (no menu marks, no symbols); gives its index.
  int addEntry(const std::string& text);
  const std::string& entry(int index) const { return entries_.at(static_cast<size_t>(index)); }

 private:
  void step(int by);
  std::vector<std::string> entries_;
};

// A tick box; `changed` runs after each change of its value, by key or by pointer.
class FLFormCheck : public Fl_Check_Button {
 public:
  FLFormCheck(int x, int y, int w, int h, const char* label, int textSize);
  int handle(int event) override;
  void draw() override;
  std::function<void()> changed;
};

// One of a group's round choices (the group holds only its partners); `changed` as above, run on
// the one that was picked. The group is one stop of Tab, entered at the chosen partner; the arrow
// keys move to the partner before or after and choose it, as Space does, never leaving the group.
class FLFormRadio : public Fl_Round_Button {
 public:
  FLFormRadio(int x, int y, int w, int h, const char* label, int textSize);
  int handle(int event) override;
  void draw() override;
  std::function<void()> changed;

 private:
  void choosePartner(int by);
};

// A field of digits only, the arrow keys counting up and down between its bounds.
class FLCountField : public FLInputWithPlaceholder {
 public:
  FLCountField(int x, int y, int w, int h, int low, int high, int textSize, float scale);
  int handle(int event) override;
  // The count shown, brought within the bounds (the low bound when the field holds none).
  int count() const;
  void setCount(int count);

 private:
  int low_, high_;
};

}  // namespace manager::ui
