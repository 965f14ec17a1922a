/*
 * A fitted label and a hidden input share the same spot: startEditing swaps in the input, holding
 * the current text, and commit swaps back and passes the typed value to the observer. setText only
 * stores and refits the displayed text; the observer decides whether to call it with the new name.
 */
#include "manager/ui/EditableLabel.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>

#include "manager/ui/FittedLabel.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/LiteralText.h"

namespace manager::ui {

FLEditableInput::FLEditableInput(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}

int FLEditableInput::handle(int event) {
  // Losing the focus and Escape both fire the callback, so they commit the typed value just as
  // Enter does; neither reverts it.
  if (event == FL_UNFOCUS || (event == FL_KEYBOARD && Fl::event_key() == FL_Escape)) {
    do_callback();
    return 1;
  }
  return Fl_Input::handle(event);
}

FLEditableLabel::FLEditableLabel(int x, int y, int w, int h, const char* text, int maximumWidth,
                                 FLEditableLabelObserver* observer, int fontSize)
    : Fl_Group(x, y, w, h), observer_(observer), maximumWidth_(maximumWidth), fontSize_(fontSize) {
  display_ = new FLFittedLabel(x, y, w, h);  // takes the pointer: the tooltip of a shortened name shows
  display_->box(FL_NO_BOX);
  display_->labelfont(FL_HELVETICA_BOLD);
  display_->labelsize(fontSize);
  display_->labelcolor(0x00A65100);
  display_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  setText(text ? text : "");
  registerInputBoxType();
  editor_ = new FLEditableInput(x, y, maximumWidth, h);
  editor_->textfont(FL_HELVETICA_BOLD);
  editor_->textsize(fontSize);
  editor_->textcolor(0x00A65100);
  editor_->box(kFieldBox);
  editor_->color(0xF5F7FA00);
  editor_->selection_color(0x228B5700);
  editor_->hide();
  // Enter commits even when nothing was changed, so it always ends the edit.
  editor_->when(FL_WHEN_ENTER_KEY | FL_WHEN_NOT_CHANGED);
  editor_->callback(commitCallback, this);
  end();
}

FLEditableLabel::~FLEditableLabel() {
  // Destroying the focused editor unfocuses it: that must not commit.
  dying_ = true;
  // Clearing the callback keeps the unfocus that comes with destruction from reaching commit;
  // dying_ guards any call already on its way.
  editor_->callback(static_cast<Fl_Callback*>(nullptr), nullptr);
}

void FLEditableLabel::setText(const std::string& text) {
  text_ = text;
  FittedText fitted = setLiteralLabel(*display_, text, maximumWidth_);
  setLiteralTooltip(*display_, fitted.shortened ? text : std::string());
  // A shortened name takes the full maximum width; otherwise the box is the text's width plus 4
  // pixels.
  display_->size(fitted.shortened ? maximumWidth_ : fitted.width + 4, display_->h());
  redraw();
}

bool FLEditableLabel::editing() const { return editor_->visible(); }

void FLEditableLabel::startEditing() {
  editor_->value(text_.c_str());
  editor_->resize(x(), y(), maximumWidth_, h());
  editor_->show();
  Fl::focus(editor_);
  // The cursor goes to the end with the mark at 0, selecting the whole name so that typing
  // replaces it.
  editor_->position(editor_->size(), 0);
  display_->hide();
  redraw();
}

void FLEditableLabel::commitCallback(Fl_Widget*, void* self) { static_cast<FLEditableLabel*>(self)->commit(); }

void FLEditableLabel::commit() {
  // Hiding the focused editor sends it FL_UNFOCUS, which calls back here; the editor is hidden by
  // then, so this check stops a second commit. A hidden label never commits.
  if (dying_ || !editor_->visible() || !visible_r()) return;
  std::string value = editor_->value();
  // Hiding the field moves FLTK's keyboard on: whether it had it is taken before.
  keyboardAtEnd_ = Fl::focus() == editor_;
  editor_->hide();
  display_->show();
  // The observer is told only after the view has switched back, so it may call setText or destroy
  // the editor safely.
  if (observer_) observer_->onLabelChanged(value);
  redraw();
}

}  // namespace manager::ui
