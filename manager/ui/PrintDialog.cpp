/*
 * Builds the print dialog row by row, stepping a fixed design row height, and turns its controls
 * into PrintSettings. The printer list always begins with the print-to-file entry at index 0, so
 * settings leaves printer empty for it and print asks for a file first. The From radio enables the
 * two page fields through showRange. print checks the first page against pages before asking for a
 * file, and closes with result 1 only once a file is known where one is needed; settings is read
 * afterwards.
 */
#include "manager/ui/PrintDialog.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>

#include <algorithm>

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FileDialogs.h"
#include "manager/ui/FormControls.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/MessageDialogs.h"

namespace manager::ui {
namespace {

constexpr int kDesignW = 480;
constexpr int kDesignH = 390;
constexpr int kRowStep = 46;
constexpr int kFirstRowY = 62;
constexpr int kMaxCopies = 999;
constexpr int kMaxPage = 9999;

// A group holding round choices that exclude each other (and nothing else).
Fl_Group* beginPartners(int x, int y, int w, int h) {
  // Constructing an Fl_Group makes it the current group, so the radios built next land inside it
  // until the caller ends it.
  auto* group = new Fl_Group(x, y, w, h);
  group->box(FL_NO_BOX);
  return group;
}

}  // namespace

std::string emptyRangeMessage(int firstPage) {
  // Example: 12 gives "Nothing to print: page 12 is past the last page".
  return "Nothing to print: page " + std::to_string(firstPage) + " is past the last page";
}

Fl_Box* PrintDialog::rowLabel(int y, const char* text) {
  // Labels start 20 design pixels from the left and stop 28 short of the field column.
  return makeLabel(px(20, scaleX_), y, fieldX_ - px(28, scaleX_), px(32, scaleY_), text, textSize_, FL_HELVETICA,
                   FL_ALIGN_LEFT);
}

PrintDialog::PrintDialog(float sx, float sy, const std::vector<std::string>& printers, const std::string& defaultPrinter)
    : FLDialog(px(kDesignW, sx), px(kDesignH, sy), sx, sy, "custom_confirmation_dialog.png", "PrintDialog"),
      textSize_(scaledFont(15, sy)), fieldX_(px(150, sx)) {
  if (isWindows8OrLater()) setInset(0);
  setTraceTitle("Print");
  const int W = w(), right = W - px(24, sx), fieldH = px(32, sy), rowH = px(kRowStep, sy);
  makeLabel(px(20, sx), px(8, sy), W - px(40, sx), px(40, sy), "Print", scaledFont(20, sy), FL_HELVETICA_BOLD,
            FL_ALIGN_LEFT);
  int y = px(kFirstRowY, sy);

  rowLabel(y, "Printer:");
  printerChoice = new FLFormChoice(fieldX_, y, right - fieldX_, fieldH, textSize_);
  // Print-to-file is entry 0, and printer names follow from entry 1.
  printerChoice->addEntry(kPrintToFile);
  for (const std::string& name : printers) {
    int at = printerChoice->addEntry(name);
    // If the names repeat, the last one equal to defaultPrinter is selected.
    if (name == defaultPrinter) printerChoice->value(at);
  }
  // With no match, or no printers at all, the file entry is selected.
  if (printerChoice->value() < 0) printerChoice->value(0);
  y += rowH;

  rowLabel(y, "Pages:");
  const int radioW = px(72, sx), countW = px(62, sx), gap = px(8, sx);
  beginPartners(fieldX_, y, 2 * radioW, fieldH);
  allPages = new FLFormRadio(fieldX_, y, radioW - gap, fieldH, "All", textSize_);
  pageRange = new FLFormRadio(fieldX_ + radioW, y, radioW, fieldH, "From", textSize_);
  // Ending the partner group makes its parent, the dialog, current again.
  Fl_Group::current()->end();
  allPages->setonly();
  int fx = fieldX_ + 2 * radioW + gap;
  firstPage = new FLCountField(fx, y, countW, fieldH, 1, kMaxPage, textSize_, sx);
  makeLabel(fx + countW, y, px(34, sx), fieldH, "to", textSize_, FL_HELVETICA, FL_ALIGN_CENTER);
  lastPage = new FLCountField(fx + countW + px(34, sx), y, countW, fieldH, 1, kMaxPage, textSize_, sx);
  // Either radio recomputes the page fields' state. Running showRange once now leaves them
  // disabled under All.
  allPages->changed = pageRange->changed = [this] { showRange(); };
  showRange();
  y += rowH;

  rowLabel(y, "# Copies:");
  copies = new FLCountField(fieldX_, y, countW, fieldH, 1, kMaxCopies, textSize_, sx);
  collate = new FLFormCheck(fieldX_ + countW + px(20, sx), y, px(110, sx), fieldH, "Collate", textSize_);
  y += rowH;

  rowLabel(y, "Paper size:");
  paperChoice = new FLFormChoice(fieldX_, y, right - fieldX_, fieldH, textSize_);
  // The entries follow FLTK's page format table order, so settings can cast the selected index
  // straight back to a Page_Format.
  for (int i = 0; i < NO_PAGE_FORMATS; ++i) paperChoice->addEntry(Fl_Paged_Device::page_formats[i].name);
  paperChoice->value(static_cast<int>(Fl_Paged_Device::A4));
  y += rowH;

  rowLabel(y, "Orientation:");
  const int layoutW = px(110, sx);
  beginPartners(fieldX_, y, 2 * layoutW, fieldH);
  portrait = new FLFormRadio(fieldX_, y, layoutW - gap, fieldH, "Portrait", textSize_);
  landscape = new FLFormRadio(fieldX_ + layoutW, y, layoutW, fieldH, "Landscape", textSize_);
  Fl_Group::current()->end();
  portrait->setonly();
  // Ten extra design pixels separate the last row from the buttons.
  y += rowH + px(10, sy);

  ChoiceRow row = choiceRow(W, sx, sy);
  cancelButton = makeCancelButton(row.firstX, y, row.w, row.h, this, "cancel.png");
  printButton = makeAcceptButton(row.secondX, y, row.w, row.h, this, "ok.png");
  printButton->callback([](Fl_Widget*, void* d) { static_cast<PrintDialog*>(d)->print(); }, this);
  end();
  // askFile can be replaced before the dialog is shown; a null askFile makes print return as if
  // the file choice had been cancelled.
  askFile = [] { return chooseFileToSave(kPrintFileChooserTitle, "PostScript (*.ps)\t*.ps", ""); };
}

void PrintDialog::showRange() {
  for (FLCountField* field : {firstPage, lastPage}) {
    if (pageRange->value())
      field->activate();
    else
      field->deactivate();
    field->redraw();
  }
}

void PrintDialog::print() {
  // Only the first page is checked against pages. With pages 5, From 7 is refused, while From 3 to
  // 9 goes ahead.
  if (pageRange->value() && firstPage->count() > pages) {
    // Told before a file is asked for; the dialog stays for another range or Cancel.
    VelqorMessageBox::showError(emptyRangeMessage(firstPage->count()));
    return;
  }
  if (printerChoice->value() == 0) {
    std::optional<std::string> chosen = askFile ? askFile() : std::nullopt;
    if (!chosen) return;  // back in the dialog to choose again, or to cancel
    file_ = *chosen;
  }
  setResult(1);
  hide();
}

PrintSettings PrintDialog::settings() const {
  PrintSettings chosen;
  // The file entry, index 0, leaves printer empty; file holds a path only when one was chosen.
  if (printerChoice->value() > 0) chosen.printer = printerChoice->entry(printerChoice->value());
  chosen.file = file_;
  chosen.allPages = allPages->value() != 0;
  chosen.firstPage = firstPage->count();
  // A last page below the first is raised to it: From 4 to 2 gives pages 4 to 4.
  chosen.lastPage = std::max(chosen.firstPage, lastPage->count());
  chosen.copies = copies->count();
  chosen.collate = collate->value() != 0;
  chosen.paper = static_cast<Fl_Paged_Device::Page_Format>(paperChoice->value());
  chosen.layout = landscape->value() ? Fl_Paged_Device::LANDSCAPE : Fl_Paged_Device::PORTRAIT;
  return chosen;
}

}  // namespace manager::ui
