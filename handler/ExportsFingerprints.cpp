// Exports: the token's fingerprint sensor.
#include <vector>

#include "handler/DefaultHandler.h"
#include "handler/ExportGuard.h"
#include "handler/VelqorDSCLibrary.h"

using export_guard::guardedCall;

// As in every export here, the -1 failure comes from an inline lambda and resolveHandler runs
// inside the guard, so a missing default handler also yields -1.
int velqor_initFingerList(const char* serial, void* instance) {
  return guardedCall(
      "velqor_initFingerList", [&] { return resolveHandler(instance).initFingerList(serial); }, [] { return -1; });
}

// An escaped exception gives an empty list, which looks the same as a token with no fingerprints.
std::vector<VelqorFingerPrint> velqor_getFingerList(const char* serial, void* instance) {
  return guardedCall(
      "velqor_getFingerList", [&] { return resolveHandler(instance).getFingerList(serial); },
      [] { return std::vector<VelqorFingerPrint>{}; });
}

int velqor_beginEnroll(const char* serial, std::string password, const char* fingerName, unsigned char** fingerId,
                       int* fingerIdLength, int* remainingSamples, void* instance) {
  return guardedCall(
      "velqor_beginEnroll",
      [&] {
        // password is taken by value and moved into the handler call; the lambda runs once, so the
        // move happens only once.
        return resolveHandler(instance).beginEnroll(serial, std::move(password), fingerName, fingerId,
                                                    fingerIdLength, remainingSamples);
      },
      [] { return -1; });
}

// fingerName, fingerId and fingerIdLength go to continueEnroll unchanged, after remainingSamples.
int velqor_continueEnroll(const char* serial, int* remainingSamples, const char* fingerName,
                          const unsigned char* fingerId, int fingerIdLength, void* instance) {
  return guardedCall(
      "velqor_continueEnroll",
      [&] {
        return resolveHandler(instance).continueEnroll(serial, remainingSamples, fingerName, fingerId,
                                                       fingerIdLength);
      },
      [] { return -1; });
}

// password is moved in the same way as in velqor_beginEnroll.
int velqor_deleteFinger(const char* serial, std::string password, const unsigned char* fingerId, int fingerIdLength,
                        void* instance) {
  return guardedCall(
      "velqor_deleteFinger",
      [&] { return resolveHandler(instance).deleteFinger(serial, std::move(password), fingerId, fingerIdLength); },
      [] { return -1; });
}

int velqor_deleteAllFinger(const char* serial, std::string password, void* instance) {
  return guardedCall(
      "velqor_deleteAllFinger", [&] { return resolveHandler(instance).deleteAllFinger(serial, std::move(password)); },
      [] { return -1; });
}

// name is forwarded as a raw C string; no length or null check is made here.
int velqor_setFingerInfo(const char* serial, const unsigned char* fingerId, int fingerIdLength, const char* name,
                         void* instance) {
  return guardedCall(
      "velqor_setFingerInfo",
      [&] { return resolveHandler(instance).setFingerInfo(serial, fingerId, fingerIdLength, name); },
      [] { return -1; });
}
