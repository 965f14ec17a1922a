// The deciphered block of a decryption leaves the transport in the caller's buffer only: no other
// copy of it goes back to the heap unwiped. Every block this program frees through operator delete
// is looked at while the decryption runs (its own program: it replaces the allocation operators).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/SecureBuffer.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "tests/usb_interface_e2e/UsbJourney.h"

namespace {

// The block looked for: a freed block of exactly its length holding exactly its bytes is a copy
// made for the host and given back unwiped (the token's side keeps its plain text in larger
// buffers of its own).
constexpr size_t kSecretLength = 41;
unsigned char secretBytes[kSecretLength];
std::atomic<bool> watching{false};
std::atomic<int> unwipedCopies{0};

// `length` is the block's size when the caller says it; otherwise the allocator's usable size,
// which may round the size up a little.
void inspect(void* block, size_t length, bool exact) {
  const bool fits = exact ? length == kSecretLength : length >= kSecretLength && length < kSecretLength + 32;
  if (block != nullptr && watching.load(std::memory_order_relaxed) && fits &&
      std::memcmp(block, secretBytes, kSecretLength) == 0) {
    ++unwipedCopies;
  }
}

void* allocate(size_t length) {
  void* block = std::malloc(length != 0 ? length : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) {
  if (block != nullptr) inspect(block, ::malloc_usable_size(block), false);
  std::free(block);
}

void release(void* block, size_t length) {
  inspect(block, length, true);
  std::free(block);
}

}  // namespace

void* operator new(size_t length) { return allocate(length); }
void* operator new[](size_t length) { return allocate(length); }
void* operator new(size_t length, const std::nothrow_t&) noexcept { return std::malloc(length != 0 ? length : 1); }
void* operator new[](size_t length, const std::nothrow_t&) noexcept { return std::malloc(length != 0 ? length : 1); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t length) noexcept { release(block, length); }
void operator delete[](void* block, size_t length) noexcept { release(block, length); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace usb_journey {
namespace {

namespace emu = velqor::emulator;

TEST(DecipheredBlock, NoCopyOfItIsFreedUnwiped) {
  for (size_t i = 0; i < kSecretLength; ++i) secretBytes[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
  emu::TokenEmulator token(emu::makeProfile(49, "1.5.0", 1));
  const auto& environment = protocol_test::ProtocolEnvironment::instance();
  environment.registerAll(token);
  LoopbackTransport transport;
  protocol_test::attach(transport, token);
  const ClientIdentity& id = environment.library().identity;
  PKSC11USBDeviceInterface device(id.issuer, id.keyData, id.password, transport);
  device.initDevices(2);
  Road road;
  road.device = &device;
  road.serial = token.profile().serial;
  Journey journey(road);
  const Journey::KeyPairs keys = journey.generateBoth();
  const Bytes cipher = rsaEncrypt(keys.rsaSpki, Bytes(secretBytes, secretBytes + kSecretLength));

  unsigned char* plain = nullptr;
  int plainLength = 0;
  watching = true;
  const int result = withResend([&] {
    return device.decrypt(road.serial.c_str(), keys.rsa.data(), 16, road.userPassword, cipher.data(),
                          static_cast<int>(cipher.size()), &plain, &plainLength);
  });
  watching = false;
  ASSERT_EQ(result, 0);
  ASSERT_EQ(plainLength, static_cast<int>(kSecretLength));
  EXPECT_EQ(std::memcmp(plain, secretBytes, kSecretLength), 0);
  secure::wipeMemory(plain, kSecretLength);  // the caller's copy: the caller's to wipe
  delete[] plain;
  EXPECT_EQ(unwipedCopies.load(), 0);
}

}  // namespace
}  // namespace usb_journey
