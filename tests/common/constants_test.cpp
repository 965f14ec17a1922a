/*
 * Pins the common constants: the object identifiers as nine content bytes sharing a prefix, the
 * two Base64 alphabets, the folder and local service address shapes, and fixed name and version
 * strings. It also checks that the client certificate passwords come from the built-in defaults
 * until the settings file holds values of its own.
 */
#include "common/Constants.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/ClientCredentials.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(Constants, ObjectIdentifiersAreContentOctetsOfNineBytes) {
  const std::vector<unsigned char> pkcsPrefix = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01};
  // Each of these six starts with the same seven bytes, so only their last two bytes set them
  // apart; the SHA-256 identifier checked next has a different prefix.
  for (const auto* oid : {&OID_CONTENT_TYPE, &OID_MESSAGE_DIGEST, &OID_DATA, &OID_SIGNED_DATA, &OID_RSA_ENCRYPTION,
                          &OID_SIGNING_TIME}) {
    ASSERT_EQ(oid->size(), 9u);
    EXPECT_TRUE(std::equal(pkcsPrefix.begin(), pkcsPrefix.end(), oid->begin()));
  }
  EXPECT_EQ(OID_SHA256, (std::vector<unsigned char>{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}));
  EXPECT_EQ(OID_SIGNED_DATA.back(), 0x02);
  EXPECT_EQ(OID_SIGNING_TIME.back(), 0x05);
}

TEST(Constants, Base64AlphabetsDifferOnlyInTheLastTwoCharacters) {
  ASSERT_EQ(BASE64_CHARS.size(), 64u);
  ASSERT_EQ(BASE64_URL_CHARS.size(), 64u);
  EXPECT_EQ(BASE64_CHARS.substr(0, 62), BASE64_URL_CHARS.substr(0, 62));
  EXPECT_EQ(BASE64_CHARS.substr(62), "+/");
  EXPECT_EQ(BASE64_URL_CHARS.substr(62), "-_");
}

TEST(Constants, FoldersAndServiceAddressJoinDirectly) {
  // A slash at each end lets the folder be concatenated with other path pieces without adding
  // separators.
  EXPECT_EQ(CLIENT_SECURITY_FOLDER.front(), '/');
  EXPECT_EQ(CLIENT_SECURITY_FOLDER.back(), '/');
  // DRIVER_PORT is a string joined straight after the colon of the loopback address.
  EXPECT_EQ(DRIVER_BASE_URL, "http://127.0.0.1:" + DRIVER_PORT);
  EXPECT_EQ(DEFAULT_PROCESS_NAME, "VelqorKey Interface");
  EXPECT_EQ(APP_VERSION, "4.0.2.1");
}

TEST(ClientCredentials, PasswordsAreSettingsWithTheShippedDefaults) {
  // The settings are read from the folder named by the environment variable, so an empty temporary
  // folder yields the defaults; writing HKLM.reg there afterwards overrides both passwords.
  tests::TempFolder registry;
  tests::ScopedEnvironment environment;
  environment.set("VELQOR_REGISTRY_DIR", registry.path());

  EXPECT_EQ(managerClientPfxPassword(), MANAGER_CLIENT_PFX_PASSWORD);
  EXPECT_EQ(libraryClientPfxPassword(), LIBRARY_CLIENT_PFX_PASSWORD);

  std::ofstream(registry.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n"
                                               << "\"" << MANAGER_CLIENT_PFX_PASSWORD_SETTING << "\"=\"site-manager\"\n"
                                               << "\"" << LIBRARY_CLIENT_PFX_PASSWORD_SETTING << "\"=\"site-library\"\n";
  EXPECT_EQ(managerClientPfxPassword(), "site-manager");
  EXPECT_EQ(libraryClientPfxPassword(), "site-library");
}

}  // namespace
