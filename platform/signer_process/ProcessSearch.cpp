/*
 * Finds processes running a given jar. findJarProcesses scans the numeric entries of the /proc
 * folder and keeps those owned by this effective user whose comm reads "java". Each one's cmdline
 * then passes through commandLineMatches, and the matching ids come back sorted ascending.
 */
#include "platform/signer_process/ProcessSearch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace platform::signer_process {
namespace {

std::string lowerCase(std::string text) {
  // Each byte goes through unsigned char before std::tolower, so bytes above 127 stay defined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isNumber(const char* text) {
  // An empty name is not a number.
  if (!*text) return false;
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// A file of /proc/<pid>: "" when the process ended meanwhile (its files then fail with ESRCH, which
// a C++ stream would throw from) or the file cannot be read.
std::string readProcessFile(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read error drops the partial content, so a process that ended mid-read gives "".
      if (got < 0) content.clear();
      break;
    }
    content.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

// The process runs a java launcher: the kernel names it after the file it executed.
bool isJava(const std::string& processFolder) {
  std::string name = readProcessFile(processFolder + "/comm");
  // comm ends with a newline, which is cut before comparing.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name == "java";
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

bool commandLineMatches(const std::string& rawCommandLine, const std::string& javaPath, const std::string& jarPath) {
  if (javaPath.empty() || jarPath.empty()) return false;
  std::string joined = rawCommandLine;
  while (!joined.empty() && joined.back() == '\0') joined.pop_back();
  std::replace(joined.begin(), joined.end(), '\0', ' ');
  joined = lowerCase(joined);
  // These are three substring tests on the lower-cased line. Their order within the line is not
  // checked.
  return joined.find(lowerCase(javaPath)) != std::string::npos && joined.find("-jar") != std::string::npos &&
         joined.find(lowerCase(jarPath)) != std::string::npos;
}

std::vector<pid_t> findJarProcesses(const std::string& javaPath, const std::string& jarPath,
                                    const std::string& procFolder) {
  std::vector<pid_t> found;
  if (javaPath.empty() || jarPath.empty()) return found;
  // The unique_ptr closes the folder on every return.
  std::unique_ptr<DIR, FolderCloser> folder(::opendir(procFolder.c_str()));
  if (!folder) return found;
  while (dirent* item = ::readdir(folder.get())) {
    // Skips entries that are not process ids, such as "self".
    if (!isNumber(item->d_name)) continue;
    std::string base = procFolder + "/" + item->d_name;
    struct stat info {};
    // The owner of the /proc entry must be this effective user. A process that ended meanwhile
    // fails stat and is skipped.
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != ::geteuid() || !isJava(base)) continue;
    if (commandLineMatches(readProcessFile(base + "/cmdline"), javaPath, jarPath))
      found.push_back(static_cast<pid_t>(std::atoi(item->d_name)));
  }
  // Sorted because readdir returns entries in no set order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace platform::signer_process
