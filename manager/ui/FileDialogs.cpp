#include "manager/ui/FileDialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>

#include <cstdlib>

namespace manager::ui {

const char* const kCertificateFilter =
    "Certificate Files (*.pfx;*.p12;*.crt;*.cer)\t*.{pfx,p12,crt,cer}\nAll Files (*.*)\t*";

namespace {

std::optional<std::string> run(Fl_Native_File_Chooser::Type type, const std::string& title, const std::string& filter,
                               const std::string& suggestedName) {
  if (std::getenv("VELQOR_UI_PLAIN_CHOOSER")) Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
  Fl_Native_File_Chooser chooser(type);
  chooser.title(title.c_str());
  chooser.filter(filter.c_str());
  if (!suggestedName.empty()) chooser.preset_file(suggestedName.c_str());
  if (type == Fl_Native_File_Chooser::BROWSE_SAVE_FILE) chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
  if (chooser.show() != 0 || !chooser.filename() || !*chooser.filename()) return std::nullopt;
  return std::string(chooser.filename());
}

}  // namespace

std::optional<std::string> chooseFileToOpen(const std::string& title, const std::string& filter) {
  return run(Fl_Native_File_Chooser::BROWSE_FILE, title, filter, "");
}

std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& filter,
                                            const std::string& suggestedName) {
  return run(Fl_Native_File_Chooser::BROWSE_SAVE_FILE, title, filter, suggestedName);
}

}  // namespace manager::ui
