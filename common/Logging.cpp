#include "common/Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/Constants.h"
#include "common/LogLevelCache.h"
#include "common/Utils.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

const char kMakerFolder[] = "Brelvane Scanworks";
const size_t kPathCapacity = 1024;
const size_t kLevelValueCapacity = 32;  // a longer registry value does not count as a level

// Standard error only: a library must not write into its host program's output.
void reportFailure(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens (creating it 0700 when missing) a folder below `parent` without following a symbolic
// link, and only when it belongs to us: another user's folder could be read by that user.
FileDescriptor openOwnFolder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return FileDescriptor();
  FileDescriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) return FileDescriptor();
  return folder;
}

// Opens today's file for appending, walking the folders one by one so that no symbolic link
// below the temporary folder is ever followed.
FileDescriptor openLogFile(const std::string& base, const std::string& processName, const std::string& fileName) {
  FileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return FileDescriptor();
  folder = openOwnFolder(folder.get(), kMakerFolder);
  if (!folder.valid()) return FileDescriptor();
  // An unreadable executable name leaves the file directly in the maker's folder.
  if (!processName.empty()) {
    folder = openOwnFolder(folder.get(), processName);
    if (!folder.valid()) return FileDescriptor();
  }
  FileDescriptor file(::openat(folder.get(), fileName.c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileDescriptor();
  return file;
}

// One write() per line so that lines of concurrent writers (threads and processes appending to
// the same file) never interleave.
bool writeWhole(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

std::string dateText(const struct tm& local) {
  char text[80];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string timeStamp(const struct tm& local, long milliseconds) {
  char text[80];
  std::snprintf(text, sizeof text, "%02d/%02d::%02d:%02d:%02d:%03ld-> ", local.tm_mday, local.tm_mon + 1,
                local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
  return text;
}

const char* levelTag(int level) { return level == 2 ? "ERROR ::=>" : "DEBUG ::=>"; }

// A settings file the registry reads only in part (a key of another hive, a line it cannot read)
// says so in the error log, and a change it refuses to write too: otherwise its settings would go
// without effect and without a word.
[[maybe_unused]] const bool registryNoticesLogged = [] {
  platform::registry::setNoticeSink([](const std::string& line) { logError(line); });
  return true;
}();

}  // namespace

void logDebug(std::string message) {
  if (getLogLevel() >= 3) writeLog(3, std::move(message));
}

void logDebug(const char* message) {
  if (getLogLevel() >= 3) writeLog(3, message != nullptr ? message : "");
}

void logError(std::string message) {
  if (getLogLevel() >= 2) writeLog(2, std::move(message));
}

int getLogLevel() { return processLogLevel().level(); }

bool mayLog(int level) {
  const std::optional<int> kept = processLogLevel().keptLevel();
  return !kept || *kept >= level;
}

void refreshLogLevel() { processLogLevel().forget(); }

int readLogLevelSetting() {
  try {
    auto value = platform::registry::read(platform::registry::Hive::LocalMachine, platform::registry::kVelqorKey,
                                          "logLevel");
    if (!value) return 2;
    // A text's data holds its terminating zero, as the registry's does.
    if (value->data.size() > kLevelValueCapacity) return 2;
    int8_t first = value->data.empty() ? 0 : static_cast<int8_t>(value->data[0]);
    return first <= 3 ? first : 2;
  } catch (const std::exception&) {
    return 2;
  }
}

std::string getProcessName() {
  try {
    std::string name = platform::paths::executableName();
    if (name.empty()) return std::string();
    return Utils().split(name, ".").front();
  } catch (const std::exception& e) {
    reportFailure(std::string("Exception in getProcessName(): ") + e.what() + "\n");
    return DEFAULT_PROCESS_NAME;
  }
}

int getLogBaseFolderPath(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return -1;
  try {
    std::memset(buffer, 0, capacity);
    std::string folder = platform::paths::tempFolder();
    if (folder.empty() || folder.size() >= capacity || !isDirectory(folder.c_str())) return -1;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
  } catch (const std::exception& e) {
    std::memset(buffer, 0, capacity);
    reportFailure(std::string("Exception in getLogBaseFolderPath(): ") + e.what() + "\n");
    return -1;
  }
}

int createLogFolder(const char* path) {
  if (path == nullptr) return -1;
  char buffer[kPathCapacity];
  std::snprintf(buffer, sizeof buffer, "%s", path);
  if (buffer[0] == '\0') return 0;
  for (char* c = buffer + 1; *c != '\0'; ++c) {
    if (*c != '/') continue;
    // A level that exists already (the temporary folder, an earlier call's) is fine: go on.
    *c = '\0';
    makeDirectory(buffer);
    *c = '/';
  }
  return makeDirectory(buffer);
}

bool isDirectory(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int makeDirectory(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  return ::mkdir(path, 0700) == 0 ? 1 : 0;
}

void writeLog(int level, std::string message) {
  try {
    char base[kPathCapacity];
    // Without a temporary folder the line is dropped rather than written at the file-system root.
    if (getLogBaseFolderPath(base, sizeof base) != 0) {
      reportFailure("\nUnable to getLogBaseFolderPath");
      return;
    }
    // One clock reading names the file and stamps the line, so both agree around midnight.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);

    FileDescriptor file = openLogFile(base, getProcessName(), dateText(local) + ".LOG");
    if (!file.valid()) {
      reportFailure("\nUnable to write log");
      return;
    }
    std::string line = timeStamp(local, now.tv_nsec / 1000000);
    line += "->";
    line += levelTag(level);
    line += message;
    line += '\n';
    writeWhole(file.get(), line);
  } catch (const std::exception& e) {
    reportFailure(std::string("Exception in write log : ") + e.what() + "\n");
  }
}
