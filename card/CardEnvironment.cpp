#include "card/CardEnvironment.h"

#include "common/Utils.h"
#include "crypto/CryptoAES.h"
#include "platform/registry.h"

namespace {
const char* const kDerivationValueName = "PaceKeyDerivationData";
}  // namespace

// "VelqorKey PACE 1": the library and the provisioning parameters must carry the same value.
const std::vector<uint8_t> kDefaultPaceKeyDerivationData = {0x56, 0x65, 0x6C, 0x71, 0x6F, 0x72, 0x4B, 0x65,
                                                            0x79, 0x20, 0x50, 0x41, 0x43, 0x45, 0x20, 0x31};

CardEnvironment CardEnvironment::system() {
  CardEnvironment environment;
  environment.sleep = [](uint32_t milliseconds) { Utils().sleepMs(milliseconds); };
  // The block size follows the Windows version the code was written for; every Linux system
  // takes the large blocks.
  environment.isWindows8OrLater = [] { return true; };
  environment.randomBytes = [](uint8_t* buffer, size_t length) {
    return CryptoAES().generateRandomBytes(buffer, static_cast<uint32_t>(length)) == 0;
  };
  environment.nowMs = [] { return static_cast<uint64_t>(Utils().currentTimeMillis()); };
  environment.derivationSetting = []() -> std::optional<std::vector<uint8_t>> {
    std::optional<platform::registry::Value> value = platform::registry::read(
        platform::registry::Hive::LocalMachine, platform::registry::kVelqorKey, kDerivationValueName);
    if (!value) return std::nullopt;
    // Only a binary value can hold the key bytes; any other type counts as a wrong value.
    if (value->type != platform::registry::ValueType::Binary) return std::vector<uint8_t>{};
    return value->data;
  };
  return environment;
}
