/*
 * Lists printers by running lpstat and parsing its lines, and hands a job to lp through a pipe.
 * Every value in the lp command is shell-quoted. Closing the pipe reports whether lp exited with
 * status 0.
 */
#include "manager/PrinterQueue.h"

#include <sys/wait.h>

#include <sstream>

#include "common/Logging.h"

namespace manager {
namespace {

constexpr const char* kPrinterPrefix = "printer ";
constexpr const char* kDefaultPrefix = "system default destination: ";

// rfind starting at 0 matches only at the start of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A value for /bin/sh between single quotes.
std::string quoted(const std::string& value) {
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

PrinterList parsePrinterList(const std::string& lpstatOutput) {
  PrinterList list;
  std::istringstream lines(lpstatOutput);
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, kPrinterPrefix)) {
      std::string rest = line.substr(std::char_traits<char>::length(kPrinterPrefix));
      // The name ends at the first space: "printer office is idle" gives "office".
      std::string name = rest.substr(0, rest.find(' '));
      if (!name.empty()) list.names.push_back(name);
    } else if (startsWith(line, kDefaultPrefix)) {
      std::string name = line.substr(std::char_traits<char>::length(kDefaultPrefix));
      // Cut at a space or carriage return; a later default line replaces an earlier one.
      list.defaultName = name.substr(0, name.find_first_of(" \r"));
    }
  }
  return list;
}

PrinterList listPrinters() {
  // The C locale keeps lpstat's English prefixes, which the parser matches.
  FILE* output = ::popen("LC_ALL=C lpstat -p -d 2>/dev/null", "r");
  if (!output) return {};
  std::string text;
  char buffer[512];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, output)) > 0;) text.append(buffer, got);
  ::pclose(output);
  return parsePrinterList(text);
}

std::string lpCommand(const PrinterJob& job) {
  // A copy count of 0 or less is sent as 1.
  std::string command = "lp -s -d " + quoted(job.printer) + " -n " + std::to_string(job.copies > 0 ? job.copies : 1) +
                        " -t " + quoted(job.title) + " -o " + quoted("media=" + job.media);
  if (job.collate) command += " -o collate=true";
  return command;
}

FILE* openPrinterJob(const PrinterJob& job) {
  std::string command = lpCommand(job);
  FILE* input = ::popen(command.c_str(), "w");
  if (!input) logError("Cannot start the print command: " + command);
  return input;
}

bool closePrinterJob(FILE* input) {
  int status = ::pclose(input);
  // A failed pclose, a killed lp or a non-zero exit all count as not taken.
  bool taken = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!taken) logError("The print command did not take the job");
  return taken;
}

}  // namespace manager
