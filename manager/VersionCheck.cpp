#include "manager/VersionCheck.h"

namespace manager {

std::string versionCheckUrl(const std::string& base) { return base + kVersionQuery; }
VersionCheckResult evaluateVersionAnswer(const HttpAnswer&) { return {}; }
VersionCheckResult checkVersion(const std::string&, const VersionFetch&) { return {}; }
HttpAnswer fetchOverHttp(const std::string&) { return {}; }
bool claimAutomaticVersionCheck() { return false; }

VersionCheck::VersionCheck(FlowWindow window) : window_(std::move(window)) {}
void VersionCheck::checkForUpdate() {}
void VersionCheck::startAutomatic() {}
void VersionCheck::onVersionCheckResult(const VersionCheckResult&) {}
void VersionCheck::start() {}

}  // namespace manager
