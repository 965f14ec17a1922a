#pragma once
// Printing a certificate's details: the print dialog (PrintDialog) and then lp, or a PostScript
// file chosen there; with VELQOR_PRINT_FILE set the page is written to that file as PostScript
// without a dialog (tests read it back).
#include <string>
#include <vector>

#include "crypto/CertificateDetails.h"

namespace manager {

inline const char* const kPrintDocumentName = "Certificate Details";
// What a print that failed after the dialog tells the user.
inline const char* const kFileNotWrittenText = "Printing failed: the file could not be written";
inline const char* const kPrinterRefusedText = "Printing failed: the printer did not take the job";

// The value of the first "NAME=" in a distinguished name, up to the next ',' or line feed,
// trimmed of blanks, tabs and line ends; empty when there is none.
std::string distinguishedNameValue(const std::string& distinguishedName, const std::string& attribute);
// The printed lines, each prefix with its value, leaving out the empty values.
std::vector<std::string> certificatePrintLines(const CertificateDetails& details);

class PrintService {
 public:
  // Prints the lines on one page; false when cancelled or when printing failed (which a message
  // then says).
  static bool printLines(const std::string& documentName, const std::vector<std::string>& lines);
  // The window's print button.
  static bool printCertificate(const CertificateDetails& details);
};

}  // namespace manager
