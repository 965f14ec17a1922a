/*
 * Escapes outside text so that FLTK draws it literally, then measures and fits it. literalLabel
 * doubles each '@'. setLiteralLabel either uses that escape alone or, after selecting the widget's
 * label font, passes the text to fitText with labelWidth as the measure. It then clears the
 * widget's shortcut-label flag and copies the label. A local subclass reaches FLTK's protected
 * flag accessors through member pointers, so that any widget can be queried.
 */
#include "manager/ui/LiteralText.h"

#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

namespace manager::ui {
namespace {

// FLTK keeps a widget's flags to its subclasses; the shortcut rule of a label is one of them.
struct LabelRule : Fl_Widget {
  static bool takesShortcut(const Fl_Widget& widget) {
    // Taking the member pointer inside the subclass is allowed for a protected member, and calling
    // it then reads the flags of any Fl_Widget.
    unsigned int (Fl_Widget::*flags)() const = &LabelRule::flags;
    return ((widget.*flags)() & SHORTCUT_LABEL) != 0;
  }
  static void dropShortcut(Fl_Widget& widget) {
    void (Fl_Widget::*clear)(unsigned int) = &LabelRule::clear_flag;
    (widget.*clear)(SHORTCUT_LABEL);
  }
};

// The drawn width of a label that is already escaped.
int labelWidth(const std::string& label) {
  int width = 0, height = 0;
  // Width must start at 0 because fl_measure treats a non-zero width as a wrap limit. The last
  // argument makes it read '@' symbols, so a doubled '@' measures as the single one drawn.
  fl_measure(label.c_str(), width, height, 1);
  return width;
}

}  // namespace

std::string literalLabel(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    escaped += c;
    // Example: "a@b" becomes "a@@b", which FLTK draws as a@b.
    if (c == '@') escaped += '@';
  }
  return escaped;
}

FittedText setLiteralLabel(Fl_Widget& widget, const std::string& text, int maxWidth) {
  FittedText fitted;
  if (maxWidth == kAnyWidth) {
    fitted.label = literalLabel(text);
  } else {
    // labelWidth measures in the current font, so the label font is set before fitting.
    fl_font(widget.labelfont(), widget.labelsize());
    fitted = fitText(text, maxWidth, labelWidth);
  }
  LabelRule::dropShortcut(widget);
  widget.copy_label(fitted.label.c_str());
  return fitted;
}

void setLiteralTooltip(Fl_Widget& widget, const std::string& text) {
  // An empty text clears the tooltip; the escaped temporary lives until copy_tooltip has copied
  // it.
  widget.copy_tooltip(text.empty() ? nullptr : literalLabel(text).c_str());
}

bool takesLabelShortcut(const Fl_Widget& widget) { return LabelRule::takesShortcut(widget); }

int literalWidth(const std::string& text) { return labelWidth(literalLabel(text)); }

int largestFittingSize(Fl_Font font, int designSize, int smallest, int width, const std::vector<std::string>& texts) {
  // Example: designSize 16 and smallest 12 try 16, 15, 14 and 13; smallest itself is never
  // measured, only given back.
  for (int size = designSize; size > smallest; --size) {
    fl_font(font, size);
    bool fits = true;
    for (const std::string& text : texts) fits = fits && literalWidth(text) <= width;
    if (fits) return size;
  }
  return smallest;
}

}  // namespace manager::ui
