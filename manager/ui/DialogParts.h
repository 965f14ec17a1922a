#pragma once
// The three building blocks of every dialog: a cancelling and an accepting picture button and a
// wrapped text label.
#include <FL/Enumerations.H>

#include <string>

class Fl_Box;

namespace manager::ui {

class FLDialog;
class FLHoverButton;

// On click: result 0 and the dialog hides.
FLHoverButton* makeCancelButton(int x, int y, int w, int h, FLDialog* dialog, const std::string& imageName);
// Highlighted with the dialog's horizontal scale; on click: result 1 and the dialog hides. It is
// the dialog's default button (Enter presses it) unless the dialog names another afterwards.
FLHoverButton* makeAcceptButton(int x, int y, int w, int h, FLDialog* dialog, const std::string& imageName);
// The label keeps its own copy of the text and draws it literally (LiteralText.h).
Fl_Box* makeLabel(int x, int y, int w, int h, const std::string& text, int size, int font, Fl_Align align);

// Design sizes of the dialogs' picture buttons, equal to their pictures' own sizes so that every
// picture fills its button (manager/images/generate.py draws them at these sizes). All choice
// buttons (OK, Cancel, Yes, Continue, Import, Confirm) share one size, so partners always match.
constexpr int kChoiceButtonW = 150;
constexpr int kChoiceButtonH = 50;
constexpr int kCloseButtonW = 132;
constexpr int kCloseButtonH = 38;
// The room between two partner buttons.
constexpr int kChoiceButtonGap = 20;

// Two choice buttons side by side, centred in a dialog `dialogW` pixels wide: their x and size.
struct ChoiceRow {
  int firstX, secondX, w, h;
};
ChoiceRow choiceRow(int dialogW, float sx, float sy, int gapUnits = kChoiceButtonGap);

// Scaled design units (integer part).
inline int px(float units, float scale) { return static_cast<int>(units * scale); }

}  // namespace manager::ui
