#pragma once
// Finds running java processes (named "java" by the kernel) of this user whose command line starts a given jar: the arguments
// of /proc/<pid>/cmdline joined with blanks and lower-cased must hold the java path, "-jar" and the
// jar path. Empty paths are refused, since an empty text is held by every command line.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::signer_process {

std::vector<pid_t> findJarProcesses(const std::string& javaPath, const std::string& jarPath,
                                    const std::string& procFolder = "/proc");

// The same test on one command line (arguments as /proc gives them, zero-separated).
bool commandLineMatches(const std::string& rawCommandLine, const std::string& javaPath, const std::string& jarPath);

}  // namespace platform::signer_process
