#pragma once
// The identities with which the host presents itself to a token: an issuer name (claim 1), the
// PKCS #12 file that holds its P-256 key and certificate, and that file's password.
//
// Two are configured, one per kind of caller (the token-manager program, and the library serving
// the PKCS #11 module, the minidriver and the key storage provider). The third, the default
// identity, is what a token that refuses the configured one is offered instead. All three files
// live in the "/client-security/" folder of the install folder; the default identity's file name,
// password and issuer are settings under HKEY_LOCAL_MACHINE "Software\Brelvane Scanworks\Velqor",
// so no key or password has to be built into the library.
#include <string>

#include "common/SecureBuffer.h"

struct ClientIdentity {
  std::string issuer;
  std::string keyData;  // path of the PKCS #12 file
  std::string password;

  // Every copy wipes its password when it goes.
  ~ClientIdentity() { secure::wipe(password); }
};

// Value names of the default identity's settings, and their defaults.
inline const char* const DEFAULT_CLIENT_PFX_SETTING = "DefaultClientPfx";
inline const char* const DEFAULT_CLIENT_PFX_PASSWORD_SETTING = "DefaultClientPfxPassword";
inline const char* const DEFAULT_CLIENT_ISSUER_SETTING = "DefaultClientIssuer";
inline const char* const DEFAULT_CLIENT_PFX = "default-client.pfx";
inline const char* const DEFAULT_CLIENT_PFX_PASSWORD = "3C91D4A7E20B58F6C13A9E7D04B62F8";
inline const char* const DEFAULT_CLIENT_ISSUER = "tokens.brelvane-scanworks.example";

// The install folder followed by "/client-security/" and the file name.
std::string clientSecurityPath(const std::string& fileName);

// The token-manager program's identity (handler mode 1).
ClientIdentity managerClientIdentity();
// The library's identity (every other handler mode).
ClientIdentity libraryClientIdentity();
// The identity a handler initialised with `mode` presents.
ClientIdentity clientIdentityForMode(int mode);
// The default identity, read from the settings on every call.
ClientIdentity defaultClientIdentity();
