#pragma once
// Whether the running process is elevated: its effective user is root, or it runs set-uid or
// set-gid (an effective user or group other than the real one). Such a process can read what other
// users' processes cannot, so per-user secrets on disk are left alone by it.
//
// The answer can be replaced process-wide for tests (CI runs as root), from any thread.
#include <optional>
#include <sys/types.h>

namespace platform::elevation {

// The rule on the four ids.
bool elevatedFor(uid_t realUser, uid_t effectiveUser, gid_t realGroup, gid_t effectiveGroup);

// The rule on this process's ids, or the test's answer while one is set.
bool isElevated();

// Sets (or, with nullopt, removes) the answer isElevated gives.
void setOverride(std::optional<bool> elevated);

}  // namespace platform::elevation
