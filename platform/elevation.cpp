/*
 * Decides elevation from the process's user and group ids, unless a test answer is stored in the
 * atomic.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include <atomic>

namespace platform::elevation {
namespace {
constexpr int kNoOverride = -1;
std::atomic<int> overridden{kNoOverride};
}  // namespace

bool elevatedFor(uid_t realUser, uid_t effectiveUser, gid_t realGroup, gid_t effectiveGroup) {
  // Real and effective user 1000 with equal groups is not elevated; effective user 0 always is.
  return effectiveUser == 0 || effectiveUser != realUser || effectiveGroup != realGroup;
}

bool isElevated() {
  int answer = overridden.load();
  if (answer != kNoOverride) return answer != 0;
  return elevatedFor(::getuid(), ::geteuid(), ::getgid(), ::getegid());
}

void setOverride(std::optional<bool> elevated) { overridden.store(elevated ? (*elevated ? 1 : 0) : kNoOverride); }

}  // namespace platform::elevation
