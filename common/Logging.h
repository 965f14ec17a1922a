#pragma once
// Daily log files under the per-user temporary folder, one line per message:
//   <temp>/Brelvane Scanworks/<process name>/<YYYY-MM-DD>.LOG
// Logging never fails its caller and never writes to standard output: its own failures go to
// standard error, so a host program's output stays its own.
#include <cstddef>
#include <string>

// Written when the threshold (getLogLevel) is 3 or more.
void logDebug(std::string message);
// The same for a fixed text: below the threshold no string is made (entry points log their names
// on every call).
void logDebug(const char* message);
// Written when the threshold is 2 or more.
void logError(std::string message);
// Appends one line at `level` (2 error, 3 debug) to today's file, whatever the threshold.
void writeLog(int level, std::string message);
// The threshold every line is held against: readLogLevelSetting() as it was at most a second ago
// (a changed setting takes effect within a second, and no line costs a file access).
int getLogLevel();
// False only when a line at `level` is known not to be written: the threshold kept (read less than
// its lifetime ago) is below it. Reads no setting and takes no lock, unlike getLogLevel(), so code
// that must take no lock (outside a library's fork gate) asks it before it logs.
bool mayLog(int level);
// The next getLogLevel() reads the setting afresh: for a program (or a test) that has just changed
// it and must see the change at once.
void refreshLogLevel();
// The registry value "logLevel" (HKLM "Software\Brelvane Scanworks\Velqor"): its first byte as a
// signed 8-bit number when that is 3 or less; 2 when the value is missing, too long or above 3.
int readLogLevelSetting();
// The running executable's file name up to its first '.'; empty when it cannot be read.
std::string getProcessName();
// Writes the temporary folder into `buffer` (capacity bytes, zero-terminated): 0 when it is a
// folder, else -1 with the buffer cleared (also when the folder does not fit).
int getLogBaseFolderPath(char* buffer, size_t capacity);
// Creates every missing folder of the path ('/'-separated, mode 0700); the result of the last
// makeDirectory, or -1 for a null path.
int createLogFolder(const char* path);
bool isDirectory(const char* path);
// Nonzero when the folder was created (mode 0700).
int makeDirectory(const char* path);
