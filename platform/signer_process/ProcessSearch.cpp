#include "platform/signer_process/ProcessSearch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace platform::signer_process {
namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isNumber(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// The process runs a java launcher: the kernel names it after the file it executed.
bool isJava(const std::string& processFolder) {
  std::ifstream in(processFolder + "/comm");
  std::string name;
  std::getline(in, name);
  return name == "java";
}

}  // namespace

bool commandLineMatches(const std::string& rawCommandLine, const std::string& javaPath, const std::string& jarPath) {
  if (javaPath.empty() || jarPath.empty()) return false;
  std::string joined = rawCommandLine;
  while (!joined.empty() && joined.back() == '\0') joined.pop_back();
  std::replace(joined.begin(), joined.end(), '\0', ' ');
  joined = lowerCase(joined);
  return joined.find(lowerCase(javaPath)) != std::string::npos && joined.find("-jar") != std::string::npos &&
         joined.find(lowerCase(jarPath)) != std::string::npos;
}

std::vector<pid_t> findJarProcesses(const std::string& javaPath, const std::string& jarPath,
                                    const std::string& procFolder) {
  std::vector<pid_t> found;
  if (javaPath.empty() || jarPath.empty()) return found;
  DIR* folder = ::opendir(procFolder.c_str());
  if (!folder) return found;
  while (dirent* item = ::readdir(folder)) {
    if (!isNumber(item->d_name)) continue;
    std::string base = procFolder + "/" + item->d_name;
    struct stat info {};
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != ::geteuid() || !isJava(base)) continue;
    std::ifstream in(base + "/cmdline", std::ios::binary);
    std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (commandLineMatches(commandLine, javaPath, jarPath)) found.push_back(static_cast<pid_t>(std::atoi(item->d_name)));
  }
  ::closedir(folder);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace platform::signer_process
