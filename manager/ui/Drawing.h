#pragma once
// The drawing every dialog and widget shares: rounded boxes, the two registered box types, the
// program-wide UI scale and the screen's work area.
#include <FL/Enumerations.H>

#include <functional>

class Fl_Image;
class Fl_Widget;

namespace manager::ui {

// Box type 68: a rounded fill in the widget's colour (the fields redraw it with their own look);
// 70: the same with a light grey border.
constexpr Fl_Boxtype kRoundedBox = static_cast<Fl_Boxtype>(68);
constexpr Fl_Boxtype kBorderedRoundedBox = static_cast<Fl_Boxtype>(70);
// The fields' own drawing (shadow, fill, outline); 69, 71 and 73 are FLTK's down boxes.
constexpr Fl_Boxtype kFieldBox = static_cast<Fl_Boxtype>(72);

constexpr Fl_Color kColourKey = 0x01000100;

void drawRoundedBox(int x, int y, int w, int h, int radius, Fl_Color colour);
void drawRoundedOutline(int x, int y, int w, int h, int radius, Fl_Color colour);
void fillRect(int x, int y, int w, int h, Fl_Color colour);

// The keyboard focus of a control drawn by the kit: a two-pixel rounded frame in the fields' focus
// green, `inset` pixels inside the control's box, so that the control's own shape (drawn again
// without it) covers it once the focus has gone.
constexpr Fl_Color kFocusFrameColour = 0x228B5700;
void drawFocusFrame(int x, int y, int w, int h, int radius, int inset, Fl_Color colour = kFocusFrameColour);
// The frame's colour over a picture's pixel: the focus green, or white over a dark or green one
// (the green buttons), so that it always shows.
Fl_Color focusFrameColourOver(const Fl_Image* picture, int x, int y);
// The frame's colour over a plain fill: white over a dark or green one.
Fl_Color focusFrameColourOn(Fl_Color fill);
// The background of selected text in the kit's read-only fields and text views (FLTK's own is navy).
constexpr Fl_Color kSelectionColour = 0xA0D7B900;
// FLTK's own drawing of a control, without the dotted focus frame it adds while focus frames are on
// at all: the kit draws its own.
void drawWithoutFltkFocusFrame(const std::function<void()>& draw);
// Whether a control shows the focus frame now.
bool showsFocus(Fl_Widget& widget);

// Registers 68 and 70 once per process.
void registerDialogBoxTypes();

// The scale the token-manager window runs at; message boxes size themselves with it.
float uiScale();
void setUiScale(float scale);

// The layered look is always available here (no inset, no drawn shadow card).
constexpr bool isWindows8OrLater() { return true; }

// Size of the desktop's work area (the _NET_WORKAREA of the first desktop), or of the screen.
void getWorkAreaSize(int& width, int& height);
void getWorkArea(int& x, int& y, int& width, int& height);

// max(8, integer of n × scale): the font sizes of the dialogs.
int scaledFont(int n, float scale);

}  // namespace manager::ui
