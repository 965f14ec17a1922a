#pragma once
// Choosing a file to open or a place to save, on FLTK's native chooser (FLTK's own chooser where
// GTK is missing, and always in tests: VELQOR_UI_PLAIN_CHOOSER set).
#include <optional>
#include <string>

namespace manager::ui {

// The certificate files the import dialog accepts.
extern const char* const kCertificateFilter;
// The question before a save replaces a file, whichever chooser named it.
inline const char* const kReplaceFileTitle = "Confirm Save As";
std::string replaceFileQuestion(const std::string& path);

// The chosen path; nothing when cancelled, or when the program closed the chooser (see below).
std::optional<std::string> chooseFileToOpen(const std::string& title, const std::string& filter);
// A name without an extension gets defaultExtension ("" for none). A name that exists is taken only
// once the user has answered Yes to replacing it (the question opens with No chosen).
std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& filter,
                                            const std::string& suggestedName,
                                            const std::string& defaultExtension = "");

// The name with the extension (without its dot) when the name has none. A folder (a name ending in
// '/', or one that names a folder) is no file name to complete and stays as it is.
std::string withDefaultExtension(const std::string& path, const std::string& extension);

// Closes the open choosers (FLTK's and the desktop's) and the question that follows one as if
// cancelled: the program, not the user, ended them (the token they were for went), so nothing they
// hold is chosen. The caller hides the program's windows itself.
void dismissFileChoosers();

}  // namespace manager::ui
