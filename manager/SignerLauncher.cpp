/*
 * Keeps the set of connected token serials under one mutex. The first arrival while no tool is
 * alive finds Java and the tool in the registry, vets both paths with trustedFilePath and spawns
 * them. Removing the last known serial stops the held child. When no child is held, it stops the
 * processes whose command line matches the stored paths instead. Paths persist between starts so
 * that fallback has something to match.
 */
#include "manager/SignerLauncher.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/Logging.h"
#include "platform/registry.h"
#include "platform/signer_process/ProcessSearch.h"
#include "platform/signer_process/ProgramTrust.h"

namespace {

using platform::registry::Hive;

const char* const kJavaKey = "SOFTWARE\\JavaSoft\\Java Runtime Environment";

struct ToolCandidate {
  const char* key;
  const char* jar;
};
// Tried in order and the first candidate whose jar is a regular file wins, each 32-bit view entry
// ahead of its plain one.
const ToolCandidate kTools[] = {
    {"SOFTWARE\\WOW6432Node\\NIC\\NICDSign\\Settings", "NICDSign.jar"},
    {"SOFTWARE\\NIC\\NICDSign\\Settings", "NICDSign.jar"},
    {"SOFTWARE\\WOW6432Node\\DSCSigner\\DSCService\\Settings", "DSCSigner.jar"},
    {"SOFTWARE\\DSCSigner\\DSCService\\Settings", "DSCSigner.jar"},
};

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An empty string value is treated like a missing one.
std::optional<std::string> readMachineString(const std::string& key, const char* value) {
  std::optional<std::string> text = platform::registry::readString(Hive::LocalMachine, key, value);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A folder from the registry is only taken when absolute: a relative one would depend on whatever
// folder the program happens to run in.
bool absoluteFolder(const std::optional<std::string>& folder, const char* what) {
  if (!folder) return false;
  // Indexing is valid because readMachineString never returns an empty string.
  if ((*folder)[0] == '/') return true;
  logError(std::string(what) + " from the registry is not an absolute path: " + *folder);
  return false;
}

}  // namespace

// Matches the prefix case-insensitively. Example: "SOFTWARE\\JavaSoft\\X" becomes
// "SOFTWARE\\WOW6432Node\\JavaSoft\\X"; a key outside SOFTWARE comes back unchanged.
std::string wow6432Key(const std::string& key) {
  const std::string prefix = "SOFTWARE\\";
  if (key.size() < prefix.size() || strncasecmp(key.c_str(), prefix.c_str(), prefix.size()) != 0) return key;
  return prefix + "WOW6432Node\\" + key.substr(prefix.size());
}

SignerLauncher::SignerLauncher(int stopGraceMs) : stopGraceMs_(stopGraceMs) {}

bool SignerLauncher::findSignerIn(const std::string& key, const std::string& jarName) {
  std::optional<std::string> folder = readMachineString(key, "InstallPath");
  if (!absoluteFolder(folder, "InstallPath")) return false;
  // Avoids a doubled separator: "/opt/sign/" gives "/opt/sign/NICDSign.jar".
  bool endsWithSeparator = folder->back() == '/' || folder->back() == '\\';
  // Set before the file check, so a failed search leaves the last candidate's path behind.
  jarPath_ = *folder + (endsWithSeparator ? "" : "/") + jarName;
  return isRegularFile(jarPath_);
}

bool SignerLauncher::findSigner() {
  for (const ToolCandidate& tool : kTools)
    if (findSignerIn(tool.key, tool.jar)) return true;
  return false;
}

bool SignerLauncher::findJavaInView(const std::string& key) {
  std::optional<std::string> version = readMachineString(key, "CurrentVersion");
  if (!version) return false;
  // The subkey is named by CurrentVersion's value and holds the JavaHome folder.
  std::optional<std::string> home = readMachineString(key + "\\" + *version, "JavaHome");
  if (!absoluteFolder(home, "JavaHome")) return false;
  // Not checked for existence here; trustedFilePath vets it before any spawn.
  javaPath_ = *home + "/bin/java";
  return true;
}

bool SignerLauncher::findJava() {
  if (findJavaInView(kJavaKey)) {
    logDebug("64 bit java");
    return true;
  }
  if (findJavaInView(wow6432Key(kJavaKey))) {
    logDebug("using 32 bit java");
    return true;
  }
  logDebug("retuing false ");
  return false;
}

void SignerLauncher::tokenArrived(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  tokens_.insert(serial);
  // A duplicate serial, or any arrival while the child lives, only updates the set.
  if (!child_.alive()) startSigner();
}

void SignerLauncher::tokenRemoved(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  // An unknown serial, or tokens still present, leaves the tool running.
  if (tokens_.erase(serial) == 0 || !tokens_.empty()) return;
  stopSigner();
}

void SignerLauncher::startSigner() {
  if (!findJava()) {
    logError("Java not found in registry");
    return;
  }
  if (!findSigner()) {
    logError("NICDSign.jar not found in registry");
    return;
  }
  // Both run with this program's rights: only files that nobody but root or this user can change.
  std::string problem;
  std::optional<std::string> java = platform::signer_process::trustedFilePath(javaPath_, ::geteuid(), problem);
  // The jar is vetted only after java passes, so `problem` holds the first refusal's reason.
  std::optional<std::string> jar =
      java ? platform::signer_process::trustedFilePath(jarPath_, ::geteuid(), problem) : std::nullopt;
  if (!java || !jar) {
    logError("Signer not started: " + problem);
    return;
  }
  // The vetted paths replace the registry ones, for the spawn and for a later search in /proc.
  javaPath_ = *java;
  jarPath_ = *jar;
  std::string error;
  if (!child_.spawn({javaPath_, "-jar", jarPath_}, error)) {
    logError("Failed to start NICDSign.jar. Error=" + std::to_string(errno) + " (" + error + ")");
    return;
  }
  logDebug("NICDSign.jar started successfully");
}

void SignerLauncher::stopSigner() {
  if (child_.alive()) {
    // Gives the child stopGraceMs_ milliseconds to end.
    child_.stop(stopGraceMs_);
    logDebug("NICDSign.jar stopped via PID");
    return;
  }
  stopSignerByQuery();
}

void SignerLauncher::stopSignerByQuery() {
  // Never found in this process: an empty path would match every java command line.
  if (javaPath_.empty() || jarPath_.empty()) {
    logError("Signer paths unknown; no java process stopped");
    return;
  }
  for (pid_t pid : platform::signer_process::findJarProcesses(javaPath_, jarPath_)) {
    // Each process matching both paths is ended separately; a failed termination is only left
    // unlogged.
    if (platform::signer_process::terminateProcess(pid, stopGraceMs_)) logDebug("NICDSign.jar stopped via WMI");
  }
}

std::string SignerLauncher::javaPath() {
  // Locked because tokenArrived can rewrite the paths during a start.
  std::lock_guard<std::mutex> hold(lock_);
  return javaPath_;
}

std::string SignerLauncher::jarPath() {
  std::lock_guard<std::mutex> hold(lock_);
  return jarPath_;
}

pid_t SignerLauncher::runningPid() {
  std::lock_guard<std::mutex> hold(lock_);
  return child_.alive() ? child_.pid() : 0;
}
