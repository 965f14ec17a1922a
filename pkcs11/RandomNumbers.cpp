// Random bytes from the host's generator (the core library's software path): no token exchange, so
// the core is called from inside the module's gate (nothing there waits for another process) rather
// than letting the gate go and taking it again around the call.
#include <algorithm>
#include <climits>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"

using namespace p11;

extern "C" {

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return sessionEntry("C_GenerateRandom", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (pRandomData == nullptr) return CKR_ARGUMENTS_BAD;
    // Nothing asked, nothing written: an empty request is no error.
    if (ulRandomLen == 0) return CKR_OK;
    // The core counts in int; a longer request is filled piece by piece.
    for (CK_ULONG done = 0; done < ulRandomLen;) {
      const CK_ULONG piece = std::min<CK_ULONG>(ulRandomLen - done, INT_MAX);
      const int result = velqor_generateRamdomNumber(session.deviceId.c_str(), static_cast<int>(piece),
                                                     pRandomData + done, true, core.handle());
      if (result != 0) {
        logDebug("PKCS11 generate random number failed : " + std::to_string(result));
        return CKR_FUNCTION_FAILED;
      }
      done += piece;
    }
    return CKR_OK;
  });
}

}  // extern "C"
