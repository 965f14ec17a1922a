#pragma once
// The version check of the token-manager window: the worker asks the version service for the
// latest version, the window offers the download when it is newer. Once per run the check starts
// by itself after the first user login; the user starts it with the "update_software.png" button.
#include <functional>
#include <string>

#include "manager/FlowWindow.h"

struct VersionCheckResult {
  bool updateAvailable = false;
  std::string downloadUrl;
  std::string error;  // empty when there was no error
  std::string currentVersion;
  std::string latestVersion;
};

namespace manager {

inline const char* const kVersionQuery = "/getVersionInfo?appName=VelqorDSCTokenManager";
inline const char* const kCheckingUpdateText = "Checking update, Please wait...";
inline const char* const kUnableToConnectText = "Unable to connect to server";
inline const char* const kInvalidResponseText = "Invalid server response";

// One exchange with the service: the status (0 when no answer came) and the body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
using VersionFetch = std::function<HttpAnswer(const std::string& url)>;

// The service's base address followed by the query.
std::string versionCheckUrl(const std::string& base);
// What an answer means. The body must be a JSON object whose "version" and "url" are texts
// (missing members count as empty); anything else is an invalid answer.
VersionCheckResult evaluateVersionAnswer(const HttpAnswer& answer);
// Whether the download address of an answer may be opened: https as the browser would be given it
// (platform::webAddress), or the scheme, host and port of the service itself.
bool downloadAddressAllowed(const std::string& url, const std::string& base);
// The worker's whole job: no base address set counts as no connection; an answer whose download
// address may not be opened is logged and counts as an invalid answer.
VersionCheckResult checkVersion(const std::string& base, const VersionFetch& fetch);
// The real exchange: GET with "application/json", 10 s to connect, 15 s in all.
HttpAnswer fetchOverHttp(const std::string& url, long connectMs = 10000, long totalMs = 15000);

// True once per process: the first caller gets the automatic check.
bool claimAutomaticVersionCheck();

class VersionCheck {
 public:
  explicit VersionCheck(FlowWindow window);

  // The "update_software.png" button: a check whose failures are shown.
  void checkForUpdate();
  // The automatic check after the first user login (the caller has claimed it): failures are silent.
  void startAutomatic();
  // The worker's completion, on the FLTK thread.
  void onVersionCheckResult(const VersionCheckResult& result);

  bool manualUpdateCheck() const { return manualUpdateCheck_; }

  // Seams for tests; the defaults are the setting, the network and the browser.
  std::function<std::string()> serviceBase;
  VersionFetch fetch;
  std::function<bool(const std::string&)> openUrl;

 private:
  void start();

  FlowWindow window_;
  bool manualUpdateCheck_ = false;
};

}  // namespace manager
