#pragma once
// Facts a process tells once, whichever copy of this code tells them: the core library and each
// module that loads it carry their own build of this code, with nothing of it exported, so a copy
// cannot see what another has told. The mark of a fact is kept by the kernel: an abstract socket
// named after the process and the fact, bound by the first copy to ask and held until the process
// ends. A copy that finds the name taken asks the socket's owner: only this very process counts,
// so no other user who binds the name first can silence a fact.
#include <string>

namespace platform::once_per_process {

// True the first time a copy of this code in the process asks about `fact`, false after; also
// true when the kernel gives no way to tell (each copy then tells for itself). Each new fact
// keeps one descriptor open until the process ends (a forked child closes its parent's).
bool firstTime(const std::string& fact);

// The name of the abstract socket (without its leading zero byte) that marks `fact` in process `pid`.
std::string markName(long pid, const std::string& fact);

}  // namespace platform::once_per_process
