/*
 * Reads path-choosing environment values through secure_getenv, and looks up home folders in the
 * user database; a test override can change the set-id answer.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace platform::environment {
namespace {

// 0: no override, 1: as a set-id process, 2: as an ordinary process.
std::atomic<int> secureOverride{0};

}  // namespace

std::string pathValue(const char* name) {
  // Override 1 answers empty; 0 and 2 both fall through to secure_getenv, which gives null in a
  // set-id process.
  if (secureOverride.load() == 1) return "";
  const char* value = ::secure_getenv(name);
  return value ? std::string(value) : std::string();
}

std::string userDatabaseHome() { return userDatabaseHomeOf(::geteuid()); }

std::string userDatabaseHomeOf(uid_t user) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 when there is no limit; 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return "";
  }
  return found->pw_dir;
}

void setSecureModeOverride(std::optional<bool> secure) { secureOverride.store(secure ? (*secure ? 1 : 2) : 0); }

}  // namespace platform::environment
