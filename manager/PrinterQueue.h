#pragma once
// The system's printers as CUPS's System V commands give them: lpstat lists them, lp takes a job's
// PostScript on its standard input, as FLTK's own print panel does.
#include <cstdio>
#include <string>
#include <vector>

namespace manager {

struct PrinterList {
  std::vector<std::string> names;
  std::string defaultName;  // empty when the system has none
};

// From the text of `lpstat -p -d`.
PrinterList parsePrinterList(const std::string& lpstatOutput);
// Asks lpstat; an empty list where it is missing or fails.
PrinterList listPrinters();

struct PrinterJob {
  std::string printer;
  std::string title;
  std::string media;  // lp's name of the paper ("A4", "Letter")
  int copies = 1;
  bool collate = false;
};

// The shell command that hands a job to lp; every value quoted.
std::string lpCommand(const PrinterJob& job);
// lp started with its standard input open for the PostScript; null when it could not start.
FILE* openPrinterJob(const PrinterJob& job);
// Ends the job's input; true when lp took the job.
bool closePrinterJob(FILE* input);

}  // namespace manager
