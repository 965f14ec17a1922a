#pragma once
// Where and how to print: a printer or a PostScript file, the pages, the copies, the paper and its
// orientation. Worked from the keyboard as every dialog: Tab visits each control in reading order
// (shift+Tab back), Space acts on the one marked, typing goes into the marked field.
#include <FL/Fl_Paged_Device.H>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/ui/FLDialog.h"

class Fl_Box;

namespace manager::ui {

class FLFormChoice;
class FLFormCheck;
class FLFormRadio;
class FLCountField;
class FLHoverButton;

// The first entry of the printer list; the printers follow it.
inline const char* const kPrintToFile = "Print To File";
inline const char* const kPrintFileChooserTitle = "Select a .ps file";

struct PrintSettings {
  std::string printer;  // empty: to the file
  std::string file;     // the chosen file when printing to a file
  bool allPages = true;
  int firstPage = 1, lastPage = 1;  // with allPages false
  int copies = 1;
  bool collate = false;
  Fl_Paged_Device::Page_Format paper = Fl_Paged_Device::A4;
  Fl_Paged_Device::Page_Layout layout = Fl_Paged_Device::PORTRAIT;
};

// Why a range starting after the document's last page prints nothing.
std::string emptyRangeMessage(int firstPage);

class PrintDialog : public FLDialog {
 public:
  // printers as the print system names them; the default one is chosen first, else the file.
  PrintDialog(float sx, float sy, const std::vector<std::string>& printers, const std::string& defaultPrinter);

  // What the dialog shows now (the file once one was chosen).
  PrintSettings settings() const;

  // The document's pages: OK on a range past them says so and keeps the dialog open.
  int pages = 1;

  // Asks where to write the PostScript; nothing when cancelled (the dialog then stays open).
  // FLTK's save chooser over the dialog unless a test puts its own.
  std::function<std::optional<std::string>()> askFile;

  FLFormChoice* printerChoice = nullptr;
  FLFormRadio* allPages = nullptr;
  FLFormRadio* pageRange = nullptr;
  FLCountField* firstPage = nullptr;
  FLCountField* lastPage = nullptr;
  FLCountField* copies = nullptr;
  FLFormCheck* collate = nullptr;
  FLFormChoice* paperChoice = nullptr;
  FLFormRadio* portrait = nullptr;
  FLFormRadio* landscape = nullptr;
  FLHoverButton* cancelButton = nullptr;
  FLHoverButton* printButton = nullptr;

 private:
  void print();
  void showRange();
  Fl_Box* rowLabel(int y, const char* text);

  std::string file_;
  int textSize_;
  int fieldX_;
};

}  // namespace manager::ui
