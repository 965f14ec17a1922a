#pragma once
// A key pair's details, read only.
#include <cstdint>
#include <string>

#include "manager/ui/FLDialog.h"
#include "transport/TokenObjectRecords.h"

namespace manager::ui {

class FLInputWithPlaceholder;

// "RSA 1024" ... "ECC 521" by the key pair's algorithm code; unknown codes read "RSA 2048".
const char* keyAlgorithmName(uint32_t code);
// Each byte as two upper-case hexadecimal digits and a blank.
std::string spacedHex(const uint8_t* bytes, size_t length);

class ViewKeysDialog : public FLDialog {
 public:
  ViewKeysDialog(float sx, float sy, const VelqorKeyPair& keyPair, bool privateKeyAvailable);
  FLInputWithPlaceholder* fields[5] = {};
};

}  // namespace manager::ui
