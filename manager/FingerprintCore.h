#pragma once
// What the fingerprint dialog asks of the core library, behind an interface of its own so that
// the dialog runs against emulated tokens and scripted sensors in tests. The enrolment thread
// calls it while the FLTK thread may call it too: implementations are thread-safe. Finger ids
// travel as byte vectors; nothing the core allocates escapes an implementation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

class FingerprintCore {
 public:
  virtual ~FingerprintCore() = default;

  virtual TokenInfo tokenInfo(const std::string& serial) = 0;
  // A copy of the core's list as last loaded or changed.
  virtual std::vector<VelqorFingerPrint> fingerList(const std::string& serial) = 0;
  virtual int deleteFinger(const std::string& serial, const std::string& password,
                           const std::vector<unsigned char>& fingerId) = 0;
  virtual int deleteAllFingers(const std::string& serial, const std::string& password) = 0;
  // On success fingerId holds the new finger's id and remaining the samples still needed.
  virtual int beginEnroll(const std::string& serial, const std::string& password, const std::string& name,
                          std::vector<unsigned char>& fingerId, int& remaining) = 0;
  // Takes one more sample; remaining counts down to 0, when the finger is enrolled.
  virtual int continueEnroll(const std::string& serial, int& remaining, const std::string& name,
                             const std::vector<unsigned char>& fingerId) = 0;
};

// The core library's exports on the given handler (null: the process-wide default one); every
// call passes CoreGate, so "Quit" never ends the process inside the core.
std::shared_ptr<FingerprintCore> makeCoreLibraryFingerprints(void* instance = nullptr);
