#pragma once
// The settings of the outside services the token manager talks to. They live under the system's
// machine key (platform/registry.h); none has a built-in host, so an unset value means "no service".
#include <string>

namespace manager {

inline const char* const kVersionServiceBaseSetting = "VersionServiceBase";
inline const char* const kTimeResetPageBaseSetting = "TimeResetPageBase";
inline const char* const kProvisioningKeyFileSetting = "ProvisioningKeyFile";
inline const char* const kPaceKeyDerivationSetting = "PaceKeyDerivationData";

// Base address of the version service, such as "https://updates.example/service"; empty when unset.
std::string versionServiceBase();
// Base address of the provisioning web service that holds the time-reset page; empty when unset.
std::string timeResetPageBase();
// Path of the file with the provisioning key material; empty when unset.
std::string provisioningKeyFile();

}  // namespace manager
