#pragma once
// A folder that no other local user can move, replace or make another folder appear in place of:
// reached from "/" one name at a time, with every folder on the way writable by no one but `user`
// and root (a sticky folder, such as /tmp, is enough for an entry that `user` or root owns: no one
// else may rename it), and a link followed only when `user` or root made it in a folder no one else
// may write. What such a folder holds stays where it is for as long as `user` leaves it there.
//
// Root is the machine's root, however namespaces show it. User namespaces nest (a sandbox such as
// bwrap --unshare-user --unshare-pid maps the user to uid 0 of a first namespace and back to the
// user in a second one), and a map line names the namespace just above, whose uid 0 may be a
// user: so the kernel itself is asked how it shows root here, through the whole chain, by the
// owner of a file it always gives to root (a sysctl of procfs), once per process (a forked child
// asks again). Where the chain does not map root
// (a rootless container, a sandbox, `unshare -U`), that is the overflow uid
// (/proc/sys/kernel/overflowuid, 65534), which then counts as root: "/", /tmp and /home are owned
// by it. This trusts every user outside the namespace as root: their folders on the way, when
// only their owner may write them, are taken as root's. No one inside the namespace can make a
// file of that owner, and the folder itself must still be the user's own.
#include <sys/types.h>

#include <string>

namespace platform::walked_folder {

// Opens `path` (absolute), reached as above, as a private folder of `user`
// (paths::privateFolderProblem); its last `makeable` names are made (mode 0700) when missing, and
// the last is never a link. A descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC), or -1 with the
// reason in `problem`.
int openPrivate(const std::string& path, uid_t user, int makeable, std::string& problem);

// True when `owner` is root as far as this process can tell: uid 0, or the uid the kernel shows
// root as here (see above).
bool countsAsRoot(uid_t owner);

// True when uid 0 of this process's user namespace is the machine's root (see above): false in
// `unshare -r` or a rootless container, whose uid 0 is a user.
bool uidZeroIsTheMachinesRoot();

// True when `path` (absolute) is a folder reached as above and owned by `user` or root: what is
// made in it, when it is sticky or private, stays there. The reason in `problem` otherwise.
bool reachable(const std::string& path, uid_t user, std::string& problem);

}  // namespace platform::walked_folder
