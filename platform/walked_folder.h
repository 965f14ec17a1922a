#pragma once
// A folder that no other local user can move, replace or make another folder appear in place of:
// reached from "/" one name at a time, with every folder on the way writable by no one but `user`
// and root (a sticky folder, such as /tmp, is enough for an entry that `user` or root owns: no one
// else may rename it), and a link followed only when `user` or root made it in a folder no one else
// may write. What such a folder holds stays where it is for as long as `user` leaves it there.
//
// In a user namespace that does not map root (a rootless container, a sandbox, `unshare -U`), the
// kernel shows every owner the namespace cannot name, root among them, as the overflow uid
// (/proc/sys/kernel/overflowuid, 65534): "/", /tmp and /home are owned by it. There that owner
// counts as root. This trusts every user outside the namespace as root: their folders on the way,
// when only their owner may write them, are taken as root's. No one inside the namespace can
// make a file of that owner, and the folder itself must still be the user's own.
#include <sys/types.h>

#include <string>

namespace platform::walked_folder {

// Opens `path` (absolute), reached as above, as a private folder of `user`
// (paths::privateFolderProblem); its last `makeable` names are made (mode 0700) when missing, and
// the last is never a link. A descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC), or -1 with the
// reason in `problem`.
int openPrivate(const std::string& path, uid_t user, int makeable, std::string& problem);

// True when `owner` is root as far as this process can tell: uid 0, or, in a user namespace that
// does not map root, the overflow uid (see above).
bool countsAsRoot(uid_t owner);

}  // namespace platform::walked_folder
