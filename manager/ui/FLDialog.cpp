/*
 * A borderless window painted from a scaled copy of a cached PNG. The picture's alpha edges give
 * the inset and corner radius used both to draw a soft rim and to shape the X window. showModal
 * centres the dialog over another shown window or the work area, shows it, moves the keyboard
 * focus and spins Fl::wait until hide is called, then returns the result a button stored. Enter is
 * handled in handle, and background dragging only applies to dialogs that are not modal. show and
 * hide report each showing to the UI trace exactly once.
 */
#include "manager/ui/FLDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/x.H>

#include "manager/ui/Drawing.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/ShapeEdges.h"
#include "manager/ui/WindowShape.h"
#include "platform/tray/ShellWindows.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::ui {

FLDialog::FLDialog(int w, int h, float scaleX, float scaleY, const std::string& backgroundName, const char* className)
    : Fl_Double_Window(w, h), scaleX_(scaleX), scaleY_(scaleY), backgroundName_(backgroundName),
      className_(className ? className : "FLDialog"), title_("Velqor " + className_), traceTitle_(title_) {
  registerDialogBoxTypes();
  border(0);
  color(FL_WHITE);
  box(FL_FLAT_BOX);
  copy_label(title_.c_str());
  xclass(className_.c_str());
  // Without a background name the window stays plain white with no shape and no inset.
  if (!backgroundName_.empty()) loadBackground();
}

FLDialog::~FLDialog() {
  if (traced_) platform::ui_trace::windowHidden(traceTitle_, className_);
}

void FLDialog::loadBackground() {
  Fl_PNG_Image* image = ImageCache::instance().get(imagesFolder() + backgroundName_);
  // A missing or empty picture leaves the window without background, inset or radius.
  if (!image || image->w() == 0 || image->h() == 0) return;
  // The edges are measured only on pictures with an alpha channel and pixel data.
  if (image->d() >= 4 && image->count() > 0) {
    PixelView view{reinterpret_cast<const unsigned char*>(image->data()[0]), image->w(), image->h(), image->d(),
                   image->ld()};
    insetAndRadius(findShapeEdges(view), image->w(), w(), inset_, cornerRadius_);
  }
  // The cache keeps the original picture; the window owns only this copy, scaled to its size.
  background_.reset(image->copy(w(), h()));
}

void FLDialog::draw() {
  ++drawCount_;
  // Outside the shape stays white: where a desktop cannot shape windows the corners show white.
  fillRect(0, 0, w(), h(), FL_WHITE);
  if (modal() && inset_ > 0) {
    // When no corner radius was measured, 12 pixels is used.
    int radius = cornerRadius_ < 1 ? 12 : cornerRadius_;
    // Six rounded rings, from 6 pixels outside the shape down to 1, each one step darker, give a
    // soft rim; e.g. ring 0 spans w+12-2·inset with radius+6.
    for (int i = 0; i <= 5; ++i)
      drawRoundedBox(inset_ + i - 6, inset_ + i - 6, w() + 12 - 2 * inset_ - 2 * i, h() + 12 - 2 * inset_ - 2 * i,
                     radius - i + 6, 0xF8F8F800 - static_cast<Fl_Color>(i) * 0x06060600);
    // White fill 2 pixels beyond the shape, so the picture's antialiased edge blends into white
    // rather than the rim.
    drawRoundedBox(inset_ - 2, inset_ - 2, w() - 2 * inset_ + 4, h() - 2 * inset_ + 4, radius + 2, FL_WHITE);
  } else if (inset_ > 0 && cornerRadius_ > 0) {
    // Windows that are not modal get only a white fill one pixel beyond the shape.
    drawRoundedBox(inset_ - 1, inset_ - 1, w() - 2 * inset_ + 2, h() - 2 * inset_ + 2, cornerRadius_ + 1, FL_WHITE);
  }
  if (background_) background_->draw(0, 0);
  // The background was just painted over the whole damaged area, so every child in it is drawn
  // again, not only the damaged ones: a control scrolled out of its area damages the place of the
  // control below, which would otherwise be left painted over.
  for (int i = 0; i < children(); ++i) {
    draw_child(*child(i));
    draw_outside_label(*child(i));
  }
}

namespace {

bool isEnter(int key) { return key == FL_Enter || key == FL_KP_Enter; }

bool pressable(const Fl_Widget* widget) { return widget && widget->active_r() && widget->visible_r(); }

// A button whose press does something (not a picture that only looks like one).
bool actingButton(Fl_Widget* widget) {
  // A button left with FLTK's default callback does nothing when pressed, so it does not count as
  // a button.
  return dynamic_cast<Fl_Button*>(widget) && widget->callback() != Fl_Widget::default_callback;
}

void makeButtonsFocusable(Fl_Group& group) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (actingButton(child)) child->visible_focus(1);
    // Recurses so that buttons inside nested groups are reached too.
    if (Fl_Group* inner = child->as_group()) makeButtonsFocusable(*inner);
  }
}

}  // namespace

Fl_Button* FLDialog::enterButtonFor(Fl_Widget*) { return defaultButton_; }

bool FLDialog::pressForEnter() {
  Fl_Widget* focused = Fl::focus();
  bool inside = focused && focused != this && contains(focused);
  // A focused acting button inside the dialog is pressed itself; otherwise enterButtonFor chooses,
  // receiving the focused control or null when focus is elsewhere.
  Fl_Widget* button = inside && actingButton(focused) ? focused : enterButtonFor(inside ? focused : nullptr);
  // A null, inactive or hidden choice presses nothing.
  if (!pressable(button)) return false;
  button->do_callback();
  return true;
}

void FLDialog::takeButtonsIntoKeyboard() { makeButtonsFocusable(*this); }

bool FLDialog::pressFocusedButton() {
  Fl_Widget* focused = Fl::focus();
  if (!focused || focused == this || !contains(focused) || !actingButton(focused) || !pressable(focused)) return false;
  focused->do_callback();
  return true;
}

void FLDialog::prepareKeyboard() {
  takeButtonsIntoKeyboard();
  // The default button when it can be pressed, else the first control that takes the keyboard.
  if (pressable(defaultButton_) && defaultButton_->take_focus()) return;
  // If no control takes the focus, the window itself keeps the keyboard so Enter and Escape still
  // reach it.
  if (!take_focus()) Fl::focus(this);
}

int FLDialog::handle(int event) {
  if (event == FL_KEYBOARD && isEnter(Fl::event_key())) {
    // A modal dialog always consumes Enter, even when no button was pressed.
    if (modal()) {
      pressForEnter();
      return 1;
    }
    // A window that is no dialog presses only the button that has the focus.
    if (pressFocusedButton()) return 1;
  }
  if (!draggable_) return Fl_Double_Window::handle(event);
  switch (event) {
    case FL_PUSH:
      if (Fl::event_button() == FL_LEFT_MOUSE) {
        // Children get the press first; only a left press no control takes starts a drag.
        if (int taken = Fl_Double_Window::handle(event)) return taken;
        pressX_ = Fl::event_x();
        pressY_ = Fl::event_y();
        dragging_ = true;
        return 1;
      }
      break;
    case FL_RELEASE:
      if (dragging_) {
        dragging_ = false;
        return 1;
      }
      break;
    case FL_DRAG:
      if (dragging_) {
        // The window keeps the pressed point under the pointer: a press at (30,10) and the pointer
        // at screen (530,310) place it at (500,300).
        position(Fl::event_x_root() - pressX_, Fl::event_y_root() - pressY_);
        return 1;
      }
      break;
    default:
      break;
  }
  return Fl_Double_Window::handle(event);
}

void FLDialog::applyShape() {
  if (background_) applyShapeFromImage(this, background_.get());
  // Opacity below 255 is applied only when a compositor runs.
  if (opacity_ < 255 && compositorRunning()) setWindowOpacity(this, opacity_);
}

void FLDialog::setOpacity(int opacity) {
  opacity_ = opacity;
  if (shown() && compositorRunning()) setWindowOpacity(this, opacity_);
}

void FLDialog::show() {
  bool wasShown = shown();
  Fl_Double_Window::show();
  // The steps below need the window to be mapped.
  if (!shown()) return;
  if (modal()) {
    // Owned by the window it is centred over: no taskbar entry of its own, kept above it.
    if (Fl_Window* owner = ownerCandidate()) XSetTransientForHint(fl_display, fl_xid(this), fl_xid(owner));
  }
  applyShape();
  // A repeated show of a visible window is not reported again.
  if (!wasShown && !traced_) {
    traced_ = true;
    platform::ui_trace::windowShown(traceTitle_, className_, 0xFFFFFF);
  }
}

void FLDialog::hide() {
  Fl_Double_Window::hide();
  if (traced_) {
    traced_ = false;
    platform::ui_trace::windowHidden(traceTitle_, className_);
  }
}

void FLDialog::resize(int x, int y, int w, int h) {
  bool sizeChanged = w != this->w() || h != this->h();
  Fl_Double_Window::resize(x, y, w, h);
  // If the size is unchanged the picture is kept; otherwise it is rescaled, and the shape is
  // applied again while the window is shown.
  if (!sizeChanged || backgroundName_.empty()) return;
  loadBackground();
  if (shown()) applyShape();
}

Fl_Window* FLDialog::ownerCandidate() const {
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
    // The tray's own windows never own or place a dialog.
    if (window != this && window->shown() && !platform::tray::isShellWindow(window)) return window;
  return nullptr;
}

void FLDialog::centreOver(Fl_Widget* parent) {
  Fl_Window* window = parent->as_window();
  // A window is measured in screen coordinates; any other widget uses its own x and y.
  int px = window ? window->x_root() : parent->x(), py = window ? window->y_root() : parent->y();
  // e.g. owner at (100,100) sized 800×600 and dialog 400×200 give (300,300).
  position(px + (parent->w() - w()) / 2, py + (parent->h() - h()) / 2);
}

void FLDialog::centreOnWorkArea() {
  int ax = 0, ay = 0, aw = 0, ah = 0;
  getWorkArea(ax, ay, aw, ah);
  position(ax + (aw - w()) / 2, ay + (ah - h()) / 2);
}

int FLDialog::showModal() {
  KeyboardReturn back;
  set_modal();
  // A modal dialog cannot be dragged; a drag left half-done before is dropped.
  draggable_ = false;
  dragging_ = false;
  if (Fl_Window* owner = ownerCandidate())
    centreOver(owner);
  else
    centreOnWorkArea();
  show();
  prepareKeyboard();
  while (shown()) Fl::wait();
  back.giveBack();
  return result_;
}

}  // namespace manager::ui
