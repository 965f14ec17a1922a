#pragma once
// Changes to a hive file, for the few callers that register something (the provider's
// self-registration). A change reads the file, edits its keys and values (registry_document.h),
// and replaces the file by a temporary file renamed over it, under a lock shared by every writer;
// the lines it does not change stay byte for byte (line ends, byte order mark and header
// included), and so does the file's mode. A file the change leaves as it was is not written. A
// change that asked for a value the file holds but that cannot be read (or a UTF-16 file) writes
// nothing: the edit fails with kStatusRegistryCorrupt and one line told (setNoticeSink), and the
// file stays as it was. Readers (registry.h) never see half a file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/registry.h"
#include "platform/registry_document.h"
#include "platform/registry_format.h"

namespace platform::registry {

// Results, in the status values of the platform's registration functions.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr int32_t kStatusRegistryCorrupt = static_cast<int32_t>(0xC000014Cu);
int32_t statusForErrno(int error);

// Reads, changes and replaces the hive file (created with mode 0644 when missing, with its folder).
int32_t editHiveFile(const std::string& path, Hive hive, const std::function<void(HiveDocument&)>& change);
int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change);

// The changes editHive makes to the hive from this thread while the scope lives, made as one edit:
// the file is read at the first change, under the writers' lock held until the scope ends, and
// written by commit() alone; a scope left without commit writes nothing. A change that fails in it
// is not told: failure() holds the line that says why, for the caller to tell with its own, and
// every later change fails with the same status.
class HiveEditScope {
 public:
  explicit HiveEditScope(Hive hive);
  ~HiveEditScope();
  HiveEditScope(const HiveEditScope&) = delete;
  HiveEditScope& operator=(const HiveEditScope&) = delete;

  // Writes what the changes made, when they changed anything; the failure's status when one failed.
  int32_t commit();
  // "Settings file <path> not changed: <why>"; empty while nothing failed.
  const std::string& failure() const { return failure_; }

 private:
  friend int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change);
  struct Open;  // the writers' lock, the file as read and the document edited
  int32_t change(const std::function<void(HiveDocument&)>& change);
  int32_t fail(int32_t status, const std::string& why);

  Hive hive_;
  std::string path_;
  std::unique_ptr<Open> open_;
  int32_t status_ = kStatusSuccess;
  std::string failure_;
  HiveEditScope* outer_;
};

}  // namespace platform::registry
