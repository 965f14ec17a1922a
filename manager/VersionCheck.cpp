/*
 * Checks for a newer release. start shows the busy state, then a detached worker thread runs
 * checkVersion on copies of the base address and the fetch function; checkVersion fetches,
 * evaluates the JSON and filters the download address. The worker posts the result through the
 * window to onVersionCheckResult on the FLTK thread. An available update is offered for either
 * kind of check, while failures and the up-to-date notice are shown only for a check the user
 * started, which manualUpdateCheck_ records. Each path through onVersionCheckResult ends the busy
 * state with doneProcessing.
 */
#include "manager/VersionCheck.h"

#include <atomic>
#include <cctype>
#include <thread>

#include "common/Constants.h"
#include "common/HttpClient.h"
#include "common/Logging.h"
#include "common/Utils.h"
#include "manager/ServiceSettings.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "platform/open_url/OpenUrl.h"

namespace manager {

namespace {

VersionCheckResult failure(const char* error) {
  VersionCheckResult result;
  result.error = error;
  return result;
}

// A member that is absent counts as empty; one that is present and not a text makes the answer invalid.
bool textMember(const Json::Value& object, const char* name, std::string& out) {
  const Json::Value& member = object[name];
  // isNull also covers a missing member, since const operator[] yields a null value for unknown
  // names.
  if (member.isNull()) return true;
  if (!member.isString()) return false;
  out = member.asString();
  return true;
}

std::string lowered(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "scheme://host[:port]" of an address, lower case; empty when it has no scheme or no host.
std::string origin(const std::string& url) {
  // schemeEnd == 0 rejects an address such as "://host" that has no scheme before the separator.
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return "";
  const size_t hostEnd = url.find_first_of("/?#", schemeEnd + 3);
  const std::string authority = url.substr(schemeEnd + 3, hostEnd == std::string::npos ? std::string::npos
                                                                                      : hostEnd - schemeEnd - 3);
  // An address with user information ('@') has no origin at all.
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return "";  // no blanks or controls anywhere
  }
  return lowered(url.substr(0, schemeEnd + 3) + authority);
}

}  // namespace

bool downloadAddressAllowed(const std::string& url, const std::string& base) {
  // Judged as it would be opened: the browser gets https in front of an address without one.
  const std::string opened = platform::webAddress(url);
  if (opened.rfind("https://", 0) == 0) return opened.size() > std::string("https://").size();
  const std::string from = origin(opened);
  // Otherwise both addresses need the same non-empty origin. An http download on the service's own
  // host and port passes; the same host on another port does not.
  return !from.empty() && from == origin(base);
}

std::string versionCheckUrl(const std::string& base) { return base + kVersionQuery; }

VersionCheckResult evaluateVersionAnswer(const HttpAnswer& answer) {
  // Any status other than 200, including 0 when no answer came, reads as no connection.
  if (answer.status != 200) return failure(kUnableToConnectText);
  if (answer.body.empty()) return failure(kInvalidResponseText);
  Utils utils;
  Json::Value root;
  // A body that does not parse, or whose top level is an array or a number, counts as invalid.
  if (!utils.parseJson(root, answer.body.c_str()) || !root.isObject()) return failure(kInvalidResponseText);
  std::string version, url;
  if (!textMember(root, "version", version) || !textMember(root, "url", url)) return failure(kInvalidResponseText);
  std::string current = APP_VERSION;
  VersionCheckResult result;
  // An update needs both members non-empty and compareVersion returning 1. Otherwise the result
  // carries neither an update nor an error, which onVersionCheckResult shows as up to date.
  if (!version.empty() && !url.empty() && utils.compareVersion(version, current) == 1) {
    result.updateAvailable = true;
    result.downloadUrl = url;
    result.currentVersion = current;
    result.latestVersion = version;
  }
  return result;
}

VersionCheckResult checkVersion(const std::string& base, const VersionFetch& fetch) {
  if (base.empty()) {
    logDebug(std::string("Version service not configured (") + kVersionServiceBaseSetting + ")");
    return failure(kUnableToConnectText);
  }
  // The fetch is made only with a base address; its URL is the base followed by kVersionQuery.
  VersionCheckResult result = evaluateVersionAnswer(fetch(versionCheckUrl(base)));
  // The download address is checked only when an update is offered, and a refused address discards
  // the whole result.
  if (result.updateAvailable && !downloadAddressAllowed(result.downloadUrl, base)) {
    logError("Version check: download address refused (not https): " + result.downloadUrl);
    return failure(kInvalidResponseText);
  }
  return result;
}

HttpAnswer fetchOverHttp(const std::string& url, long connectMs, long totalMs) {
  HttpClient client;
  HttpClient::Timeouts timeouts;
  timeouts.connectMs = connectMs;
  timeouts.sendMs = totalMs;
  timeouts.receiveMs = totalMs;  // also bounds the whole exchange
  client.setTimeouts(timeouts);
  HttpAnswer answer;
  // sendRequest's return value is taken as the status. The body is read whatever the status, but
  // evaluateVersionAnswer looks at it only for 200.
  answer.status = client.sendRequest(url, "GET", "", "application/json", false);
  answer.body = client.getResponse();
  return answer;
}

bool claimAutomaticVersionCheck() {
  static std::atomic<bool> claimed{false};
  // exchange returns the previous value, so across all threads only the first call sees false and
  // gets true back.
  return !claimed.exchange(true);
}

VersionCheck::VersionCheck(FlowWindow window)
    : serviceBase(versionServiceBase),
      fetch([](const std::string& url) { return fetchOverHttp(url); }), openUrl(platform::openUrl), window_(std::move(window)) {}

void VersionCheck::checkForUpdate() {
  // Set before start so that the result handler shows failures. It is cleared only on the paths
  // where no update is offered.
  manualUpdateCheck_ = true;
  start();
}

void VersionCheck::startAutomatic() { start(); }

void VersionCheck::start() {
  window_.processing(kCheckingUpdateText);
  // The base is read on the calling thread. An unset serviceBase gives an empty base, which
  // checkVersion reports as no connection.
  std::string base = serviceBase ? serviceBase() : std::string();
  VersionFetch exchange = fetch;
  FlowWindow window = window_;
  // The worker works on copies of the base, the fetch function and the window, so changing the
  // seams later does not alter a running check. The posted completion still captures this.
  std::thread([this, window, base, exchange] {
    VersionCheckResult result = checkVersion(base, exchange);
    window.post([this, result] { onVersionCheckResult(result); });
  }).detach();
}

void VersionCheck::onVersionCheckResult(const VersionCheckResult& result) {
  if (result.updateAvailable) {
    ui::UpdateCheckDialog dialog("update_required.png", true, result.currentVersion, result.latestVersion,
                                 window_.scaleX, window_.scaleY);
    // doneProcessing waits until the modal dialog closes, so the busy state stays up while the
    // user decides. The download opens only on answer 1.
    int answer = dialog.showModal();
    window_.doneProcessing();
    if (answer == 1 && openUrl) openUrl(result.downloadUrl);
    return;
  }
  // An automatic check that found no update ends silently, with or without an error.
  if (!manualUpdateCheck_) {
    window_.doneProcessing();
    return;
  }
  manualUpdateCheck_ = false;
  if (!result.error.empty()) {
    window_.doneProcessing();
    // The busy state ends before the error box appears.
    ui::VelqorMessageBox::showError(result.error);
    return;
  }
  ui::UpdateCheckDialog dialog("upto_date.png", false, "", "", window_.scaleX, window_.scaleY);
  dialog.showModal();
  window_.doneProcessing();
}

}  // namespace manager
