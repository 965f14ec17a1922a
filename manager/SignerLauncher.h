#pragma once
// Starts the outside Java signing tool while at least one qualifying token is connected and stops
// it when the last one goes. The tool and Java are found in the registry; the tool runs as
// [java, "-jar", jar] without a shell, and only when both are absolute paths whose files and
// folders belong to root or this user and cannot be changed by others (otherwise the reason is
// logged and nothing starts). A tool that ended by itself is started again at the next
// qualifying arrival. A tool this process did not start (or no longer holds) is found in /proc.
#include <mutex>
#include <set>
#include <string>

#include "platform/signer_process/ChildProcess.h"

class SignerControl {
 public:
  virtual ~SignerControl() = default;
  virtual void tokenArrived(const std::string& serial) = 0;
  virtual void tokenRemoved(const std::string& serial) = 0;
};

class SignerLauncher : public SignerControl {
 public:
  explicit SignerLauncher(int stopGraceMs = 3000);
  ~SignerLauncher() override = default;

  void tokenArrived(const std::string& serial) override;
  void tokenRemoved(const std::string& serial) override;

  // The registry searches; each sets its path (the tool search: the last candidate tried).
  bool findJava();
  bool findSigner();

  std::string javaPath();
  std::string jarPath();
  // Process id of the tool this process runs, 0 when none.
  pid_t runningPid();

 private:
  bool findJavaInView(const std::string& key);
  bool findSignerIn(const std::string& key, const std::string& jarName);
  void startSigner();
  void stopSigner();
  void stopSignerByQuery();

  const int stopGraceMs_;
  std::mutex lock_;  // the signer lock: every member below
  std::set<std::string> tokens_;
  std::string javaPath_;
  std::string jarPath_;
  platform::signer_process::ChildProcess child_;
};

// The 32-bit registry view of a key under "SOFTWARE\": the same key below "SOFTWARE\WOW6432Node\".
std::string wow6432Key(const std::string& key);
