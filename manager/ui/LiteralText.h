#pragma once
// Texts from outside the program (a token's name and information, a certificate's subject and
// issuer, the user's typing, messages that carry them) reach a widget only through here, so that
// FLTK draws them as they are: an '@' never starts one of its symbols and an '&' never underlines
// the next letter or makes it a keyboard shortcut. The one rule for measuring and fitting such a
// text lives here too.
#include <FL/Enumerations.H>

#include <limits>
#include <string>
#include <vector>

#include "manager/ui/TextFit.h"

class Fl_Widget;

namespace manager::ui {

constexpr int kAnyWidth = std::numeric_limits<int>::max();

// The text as a label or tooltip that FLTK draws as the text itself: every '@' doubled.
std::string literalLabel(const std::string& text);

// The widget's label shows the text, cut with "..." to maxWidth in the widget's label font (a
// display is needed for a limited width). Widgets that take a shortcut from their label ('&x', as
// FLTK's buttons do) lose that rule. Gives what was fitted.
FittedText setLiteralLabel(Fl_Widget& widget, const std::string& text, int maxWidth = kAnyWidth);
// The tooltip shows the text (none for an empty one).
void setLiteralTooltip(Fl_Widget& widget, const std::string& text);
// Whether the widget takes an '&' in its label as a shortcut (and underlines the letter after it).
bool takesLabelShortcut(const Fl_Widget& widget);

// The width the text takes drawn literally in the current font.
int literalWidth(const std::string& text);
// The largest font size from designSize down to smallest at which every text fits width in that
// font; smallest when none does.
int largestFittingSize(Fl_Font font, int designSize, int smallest, int width, const std::vector<std::string>& texts);

}  // namespace manager::ui
