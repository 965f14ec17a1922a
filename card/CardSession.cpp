#include "card/CardSession.h"

#include <openssl/crypto.h>

namespace {
void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}
}  // namespace

void CardSession::clearChannelKeys() {
  wipe(sessionEncKey);
  wipe(sessionMacKey);
  sendSequenceCounter.assign(16, 0);
}

void CardSession::dropChannel() {
  paceEstablished = false;
  ssoVerified = false;
  selectedFileId = 0;
  forgetDeviceInfo();
}

void CardSession::dropConnection() {
  cardHandle = 0;
  protocol = 0;
  dropChannel();
  clearChannelKeys();
}
