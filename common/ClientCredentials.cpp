/*
 * Reads the two credential-file passwords as machine-wide string settings under the Velqor key,
 * passing each built-in value from Constants.h as the default.
 */
#include "common/ClientCredentials.h"

#include "common/Constants.h"
#include "platform/registry.h"

namespace {

std::string machineSetting(const char* name, const std::string& defaultValue) {
  return platform::registry::stringSetting(platform::registry::Hive::LocalMachine,
                                           platform::registry::kVelqorKey, name, defaultValue);
}

}  // namespace

std::string managerClientPfxPassword() {
  return machineSetting(MANAGER_CLIENT_PFX_PASSWORD_SETTING, MANAGER_CLIENT_PFX_PASSWORD);
}

std::string libraryClientPfxPassword() {
  return machineSetting(LIBRARY_CLIENT_PFX_PASSWORD_SETTING, LIBRARY_CLIENT_PFX_PASSWORD);
}
