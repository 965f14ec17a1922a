/*
 * Builds client identities as an id or issuer, a credential file path and a password. Every path
 * is the install folder followed by the client security folder and a file name. The default
 * identity reads its issuer, file name and password from local-machine registry settings, and each
 * setting falls back to a built-in default.
 */
#include "transport/ClientIdentity.h"

#include "common/ClientCredentials.h"
#include "common/Constants.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

std::string machineSetting(const char* name, const std::string& defaultValue) {
  return platform::registry::stringSetting(platform::registry::Hive::LocalMachine, platform::registry::kVelqorKey,
                                           name, defaultValue);
}

}  // namespace

std::string clientSecurityPath(const std::string& fileName) {
  return platform::paths::installFolder() + CLIENT_SECURITY_FOLDER + fileName;
}

ClientIdentity managerClientIdentity() {
  return ClientIdentity{MANAGER_CLIENT_ID, clientSecurityPath(MANAGER_CLIENT_PFX), managerClientPfxPassword()};
}

ClientIdentity libraryClientIdentity() {
  return ClientIdentity{LIBRARY_CLIENT_ID, clientSecurityPath(LIBRARY_CLIENT_PFX), libraryClientPfxPassword()};
}

ClientIdentity clientIdentityForMode(int mode) {
  // Mode 1 selects the manager identity; any other value, 0 included, selects the library one.
  return mode == 1 ? managerClientIdentity() : libraryClientIdentity();
}

ClientIdentity defaultClientIdentity() {
  return ClientIdentity{machineSetting(DEFAULT_CLIENT_ISSUER_SETTING, DEFAULT_CLIENT_ISSUER),
                        clientSecurityPath(machineSetting(DEFAULT_CLIENT_PFX_SETTING, DEFAULT_CLIENT_PFX)),
                        machineSetting(DEFAULT_CLIENT_PFX_PASSWORD_SETTING, DEFAULT_CLIENT_PFX_PASSWORD)};
}
