/*
 * Reads each service setting as a string from the product key in the machine hive, with "" as the
 * fallback that callers take as "unset".
 */
#include "manager/ServiceSettings.h"

#include "platform/registry.h"

namespace manager {

namespace {
std::string machineSetting(const char* name) {
  return platform::registry::stringSetting(platform::registry::Hive::LocalMachine, platform::registry::kVelqorKey,
                                           name, "");
}
}  // namespace

std::string versionServiceBase() { return machineSetting(kVersionServiceBaseSetting); }
std::string timeResetPageBase() { return machineSetting(kTimeResetPageBaseSetting); }
std::string provisioningKeyFile() { return machineSetting(kProvisioningKeyFileSetting); }

}  // namespace manager
