#include "manager/PrintService.h"

#include <FL/Fl.H>
#include <FL/Fl_PostScript.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/Logging.h"
#include "manager/PrinterQueue.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PrintDialog.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager {

namespace {

constexpr int kFontPoints = 12;
constexpr int kMarginPoints = 72;  // one inch, as the lines start one inch in and one inch down

int closeNothing(FILE*) { return 0; }

// The PostScript device closes its file at the end of the job unless told otherwise; the file is
// ours to close, so that a failed write shows in fclose.
struct PostScriptFile : Fl_PostScript_File_Device {
  void keepFileOpen() { driver()->close_command(closeNothing); }
};

// Splits a UTF-8 line where it passes between Latin-1 characters and others.
std::vector<std::string> latin1Runs(const std::string& line) {
  std::vector<std::string> runs;
  const char* at = line.c_str();
  const char* end = at + line.size();
  bool previousLatin1 = true;
  while (at < end) {
    int length = 0;
    unsigned code = fl_utf8decode(at, end, &length);
    if (length < 1) length = 1;
    bool latin1 = code <= 0xFF;
    if (runs.empty() || latin1 != previousLatin1) runs.emplace_back();
    runs.back().append(at, static_cast<size_t>(length));
    previousLatin1 = latin1;
    at += length;
  }
  return runs;
}

// A line drawn piece by piece: the printer's text font can only show Latin-1, and FLTK draws a
// piece it cannot (as a picture in the screen's font, which looks bolder) whole. So only the
// characters beyond Latin-1 go that way, and every line's other text is in the one text font.
void drawLine(const std::string& line, int x, int y) {
  double at = x;
  for (const std::string& run : latin1Runs(line)) {
    fl_draw(run.c_str(), static_cast<int>(run.size()), static_cast<int>(at + 0.5), y);
    at += fl_width(run.c_str(), static_cast<int>(run.size()));
  }
}

// One page of text lines, each two line heights below the previous one.
void drawLines(Fl_Paged_Device& device, const std::vector<std::string>& lines) {
  device.start_page();
  fl_color(FL_BLACK);
  fl_font(FL_HELVETICA, kFontPoints);
  int step = 2 * fl_height();
  int y = kMarginPoints;
  for (const std::string& line : lines) {
    drawLine(line, kMarginPoints, y);
    y += step;
  }
  device.end_page();
}

// The page written as PostScript into an open output, which stays open.
bool writePage(FILE* output, const std::vector<std::string>& lines, const ui::PrintSettings& settings) {
  PostScriptFile device;
  if (device.start_job(output, 1, settings.paper, settings.layout) != 0) return false;
  device.keepFileOpen();
  drawLines(device, lines);
  device.end_job();
  return true;
}

bool printToFile(const std::string& path, const std::vector<std::string>& lines, const ui::PrintSettings& settings) {
  FILE* output = std::fopen(path.c_str(), "w");
  if (!output) {
    logError("Cannot open print file " + path);
    return false;
  }
  bool written = writePage(output, lines, settings);
  return std::fclose(output) == 0 && written;
}

// A printer that stops reading early must not end the program: its pipe's signal is ignored
// while the job is written, and the job fails instead.
class BrokenPipeIgnored {
 public:
  BrokenPipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~BrokenPipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
  BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

bool printToPrinter(const std::string& documentName, const std::vector<std::string>& lines,
                    const ui::PrintSettings& settings) {
  PrinterJob job;
  job.printer = settings.printer;
  job.title = documentName;
  job.media = Fl_Paged_Device::page_formats[settings.paper].name;
  job.copies = settings.copies;
  job.collate = settings.collate;
  BrokenPipeIgnored quiet;
  FILE* input = openPrinterJob(job);
  if (!input) return false;
  bool written = writePage(input, lines, settings);
  return closePrinterJob(input) && written;
}

}  // namespace

std::string distinguishedNameValue(const std::string& distinguishedName, const std::string& attribute) {
  size_t at = distinguishedName.find(attribute + "=");
  if (at == std::string::npos) return "";
  size_t start = at + attribute.size() + 1;
  size_t end = distinguishedName.find_first_of(",\n", start);
  std::string value = distinguishedName.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const char* blanks = " \t\r\n";
  size_t first = value.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = value.find_last_not_of(blanks);
  return value.substr(first, last - first + 1);
}

std::vector<std::string> certificatePrintLines(const CertificateDetails& details) {
  const std::pair<const char*, std::string> pairs[] = {
      {"Certificate CN: ", details.subject},
      {"Org (O): ", distinguishedNameValue(details.subjectDN, "O")},
      {"Issuer (CN): ", details.issuer},
      {"Expiry Date: ", details.validTo},
      {"SN: ", details.serial},
      {"Key Usage: ", details.keyUsage},
  };
  std::vector<std::string> lines;
  for (const auto& pair : pairs)
    if (!pair.second.empty()) lines.push_back(pair.first + pair.second);
  return lines;
}

bool PrintService::printLines(const std::string& documentName, const std::vector<std::string>& lines) {
  platform::ui_trace::event("print", documentName);
  const char* file = ::secure_getenv("VELQOR_PRINT_FILE");
  if (file && *file) return printToFile(file, lines, ui::PrintSettings{});
  PrinterList printers = listPrinters();
  ui::PrintDialog dialog(ui::uiScale(), ui::uiScale(), printers.names, printers.defaultName);
  if (dialog.showModal() != 1) return false;  // cancelled
  ui::PrintSettings settings = dialog.settings();
  bool toFile = settings.printer.empty();
  if (toFile ? printToFile(settings.file, lines, settings) : printToPrinter(documentName, lines, settings))
    return true;
  ui::VelqorMessageBox::showError(toFile ? kFileNotWrittenText : kPrinterRefusedText);
  return false;
}

bool PrintService::printCertificate(const CertificateDetails& details) {
  return printLines(kPrintDocumentName, certificatePrintLines(details));
}

}  // namespace manager
