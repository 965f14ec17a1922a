#pragma once
// Daily log files under the per-user temporary folder, one line per message. Logging never fails
// its caller.
#include <string>

void logDebug(std::string message);
void logError(std::string message);
void writeLog(int level, std::string message);
int getLogLevel();
std::string getProcessName();
int getLogBaseFolderPath(char* buffer);  // buffer of 1024 chars
int createLogFolder(const char* path);
bool isDirectory(const char* path);
int makeDirectory(const char* path);
