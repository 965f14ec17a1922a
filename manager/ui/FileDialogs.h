#pragma once
// Choosing a file to open or a place to save, on FLTK's native chooser (FLTK's own chooser where
// GTK is missing, and always in tests: VELQOR_UI_PLAIN_CHOOSER set).
#include <optional>
#include <string>

namespace manager::ui {

// The certificate files the import dialog accepts.
extern const char* const kCertificateFilter;

// The chosen path; nothing when cancelled.
std::optional<std::string> chooseFileToOpen(const std::string& title, const std::string& filter);
std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& filter,
                                            const std::string& suggestedName);

}  // namespace manager::ui
