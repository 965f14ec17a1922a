/*
 * Builds the parts dialogs are assembled from: two picture buttons whose callbacks store a result
 * in the dialog and hide it, a layout for a centred pair of those buttons, and a wrapped label.
 * The accepting button also becomes the dialog's default button, so a later setDefaultButton call
 * on the dialog replaces it.
 */
#include "manager/ui/DialogParts.h"

#include <FL/Fl_Box.H>

#include "manager/ui/FLDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/LiteralText.h"

namespace manager::ui {
namespace {

// The result is stored before hiding because showModal's loop ends once the window is no longer
// shown and then returns the stored result.
void finish(FLDialog* dialog, int result) {
  dialog->setResult(result);
  dialog->hide();
}

}  // namespace

FLHoverButton* makeCancelButton(int x, int y, int w, int h, FLDialog* dialog, const std::string& imageName) {
  auto* button = new FLHoverButton(x, y, w, h, imageName);
  button->callback([](Fl_Widget*, void* d) { finish(static_cast<FLDialog*>(d), 0); }, dialog);
  return button;
}

FLHoverButton* makeAcceptButton(int x, int y, int w, int h, FLDialog* dialog, const std::string& imageName) {
  auto* button = new FLHoverButton(x, y, w, h, imageName);
  button->highlighted = true;
  // The ring around the highlighted button is drawn at the dialog's horizontal scale.
  button->ringScale = dialog->scaleX();
  button->callback([](Fl_Widget*, void* d) { finish(static_cast<FLDialog*>(d), 1); }, dialog);
  dialog->setDefaultButton(button);
  return button;
}

ChoiceRow choiceRow(int dialogW, float sx, float sy, int gapUnits) {
  ChoiceRow row{};
  row.w = px(kChoiceButtonW, sx);
  row.h = px(kChoiceButtonH, sy);
  int gap = px(static_cast<float>(gapUnits), sx);
  // Pair centred with the gap between them, e.g. dialogW 400 at scale 1: w 150, gap 20, firstX
  // (400-20-300)/2 = 40, secondX 210; an odd leftover pixel goes to the right margin.
  row.firstX = (dialogW - gap - 2 * row.w) / 2;
  row.secondX = row.firstX + row.w + gap;
  return row;
}

Fl_Box* makeLabel(int x, int y, int w, int h, const std::string& text, int size, int font, Fl_Align align) {
  auto* label = new Fl_Box(x, y, w, h);
  setLiteralLabel(*label, text);
  label->box(FL_NO_BOX);
  label->labelfont(font);
  label->labelsize(size);
  label->labelcolor(FL_BLACK);
  label->align(align | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  return label;
}

}  // namespace manager::ui
