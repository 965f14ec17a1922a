#pragma once
// Saving a certificate's DER bytes to a file the user picks in the kit's save dialog.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace manager {

inline const char* const kSaveCertificateTitle = "Save Certificate";
inline const char* const kCertificateSaveFilter = "Certificates (*.cer)\t*.cer\nCertificate (*.crt)\t*.crt\nAll Files (*.*)\t*";

enum class ExportOutcome { Written, CannotOpen, WriteFailed };
// Writes exactly the bytes, replacing the file's content.
ExportOutcome writeCertificateFile(const std::string& path, const std::vector<uint8_t>& der);
// The message the user sees for an outcome.
const char* exportMessage(ExportOutcome outcome);

// The window's "Export": asks where (nothing happens when cancelled), writes, shows the message.
// `choosePath` defaults to the kit's save dialog; a file name without an extension gets ".cer" (a
// folder's name is left as it is, and its write fails).
void exportCertificate(const std::vector<uint8_t>& der,
                       const std::function<std::optional<std::string>()>& choosePath = nullptr);

}  // namespace manager
