// Slots, token information, mechanisms, the slot event and the device monitor's bookkeeping.
#include <algorithm>
#include <chrono>
#include <future>

#include "pkcs11/ModuleState.h"
#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

// Copies exactly `size` bytes, because PKCS#11 text fields are fixed width and not NUL-terminated,
// so the blank padding is kept and compared too.
std::string field(const CK_UTF8CHAR* bytes, size_t size) { return std::string(reinterpret_cast<const char*>(bytes), size); }

class SlotsTest : public ModuleTest {
 protected:
  // Adding SERIAL-B before SERIAL-A shows that slot ids follow the sorted serials, not the order
  // of adding: SERIAL-A, added second, still gets 0x50000001.
  void addTokens() override {
    // Listed in the other order than their device ids sort.
    fake_core::addToken("SERIAL-B", "Token B");
    fake_core::addToken("SERIAL-A", "Token A");
  }
  // Under the fake's lock: the device monitor reads the list meanwhile.
  void removeToken(const std::string& serial) {
    // The recursive_mutex stays held through the whole erase, so the monitor never sees the vector
    // while it is half-shifted.
    std::lock_guard<std::recursive_mutex> hold(fake_core::core().lock);
    std::vector<fake_core::Token>& tokens = fake_core::core().tokens;
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(),
                                [&](const fake_core::Token& token) { return token.info.serialNumber == serial; }),
                 tokens.end());
  }
};

TEST_F(SlotsTest, SlotsFollowTheSortedDeviceIds) {
  std::vector<CK_SLOT_ID> slots = readSlots();
  // Ids start at 0x50000001 and are given in serial order.
  ASSERT_EQ(slots, (std::vector<CK_SLOT_ID>{0x50000001, 0x50000002}));
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(0x50000001, &info), CKR_OK);
  EXPECT_EQ(field(info.serialNumber, 16), "SERIAL-A        ");
  EXPECT_EQ(C_GetTokenInfo(0x50000003, &info), CKR_SLOT_ID_INVALID);
  // 0x150000001 differs from a valid id only above bit 32, so its rejection shows the id is
  // compared at the full CK_SLOT_ID width.
  EXPECT_EQ(C_GetTokenInfo(0x150000001ull, &info), CKR_SLOT_ID_INVALID);  // full width
  // An unknown slot with a null pointer gives CKR_SLOT_ID_INVALID, not CKR_ARGUMENTS_BAD, so the
  // slot check comes first.
  EXPECT_EQ(C_GetTokenInfo(0x50000003, nullptr), CKR_SLOT_ID_INVALID);  // the slot is tested first
  EXPECT_EQ(C_GetTokenInfo(0x50000001, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotsTest, CountQueryAndTooSmallBuffer) {
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  CK_SLOT_ID one[1];
  count = 1;
  // With room for 1 id and 2 slots, the call fails but still writes the needed count, 2, so the
  // caller can resize and call again.
  EXPECT_EQ(C_GetSlotList(CK_TRUE, one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, one, nullptr), CKR_ARGUMENTS_BAD);
}

// The fetch of the usual two-call pattern answers the list its size query saw: a token that joins
// in between waits for the next size query instead of making the fetch's buffer too small.
TEST_F(SlotsTest, FetchAnswersTheListOfItsSizeQuery) {
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  // SERIAL-C joins between the size query and the fetch.
  fake_core::addToken("SERIAL-C", "Token C");
  std::vector<CK_SLOT_ID> slots(count);
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0x50000001, 0x50000002}));
  // Only a new size query takes up the third token, which gets the next unused id, 0x50000003.
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 3u);
  slots.resize(count);
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0x50000001, 0x50000002, 0x50000003}));
}

// A slot id names one token: when a token leaves, the others keep their ids, and a token that comes
// back never takes an id a client may still hold for another.
TEST_F(SlotsTest, SlotIdsStayWithTheirTokens) {
  // Reads the first 8 serial bytes, or "none" when the id no longer names a token.
  auto serialOf = [](CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    return C_GetTokenInfo(slot, &info) == CKR_OK ? field(info.serialNumber, 8) : std::string("none");
  };
  // This session on SERIAL-B is opened before the changes, to show that it keeps its slot.
  CK_SESSION_HANDLE onB = open(0x50000002);
  removeToken("SERIAL-A");
  EXPECT_EQ(readSlots(), (std::vector<CK_SLOT_ID>{0x50000002}));
  fake_core::addToken("SERIAL-A", "Token A");
  // SERIAL-A comes back under the new id 0x50000003, not its old one. It is still listed first
  // because the list keeps serial order, not id order.
  EXPECT_EQ(readSlots(), (std::vector<CK_SLOT_ID>{0x50000003, 0x50000002}));
  const std::pair<CK_SLOT_ID, std::string> named[] = {
      {0x50000001, "none"}, {0x50000002, "SERIAL-B"}, {0x50000003, "SERIAL-A"}};
  for (const auto& [slot, serial] : named) EXPECT_EQ(serialOf(slot), serial) << std::hex << slot;
  CK_SESSION_INFO session;
  ASSERT_EQ(C_GetSessionInfo(onB, &session), CKR_OK);
  EXPECT_EQ(session.slotID, 0x50000002u);
}

TEST_F(SlotsTest, NoTokenEmptiesTheSlotMap) {
  // With every token gone, the list is empty and the earlier ids become invalid.
  fake_core::core().tokens.clear();
  EXPECT_TRUE(readSlots().empty());
  CK_SLOT_INFO info;
  EXPECT_EQ(C_GetSlotInfo(0x50000001, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotsTest, TokenWithoutSerialHasNoSlot) {
  // tokens[0] is SERIAL-B, the first added. Without a serial it gets no slot, which leaves one.
  fake_core::core().tokens[0].info.serialNumber.clear();
  EXPECT_EQ(readSlots().size(), 1u);
}

TEST_F(SlotsTest, SlotInfoIsBlankPadded) {
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0x50000002, &info), CKR_OK);
  EXPECT_EQ(field(info.slotDescription, 8), "Token B ");
  // The description starts with the label and is blank-padded through all 64 bytes.
  EXPECT_EQ(info.slotDescription[63], ' ');
  EXPECT_EQ(field(info.manufacturerID, 32), "Brelvane Scanworks              ");
  EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(info.hardwareVersion.major, 1);
  EXPECT_EQ(info.firmwareVersion.major, 1);
  EXPECT_EQ(info.firmwareVersion.minor, 4);
}

TEST_F(SlotsTest, TokenInfoLabelsFlagsAndCounts) {
  struct Case {
    std::string label;
    std::string shown;
  } labels[] = {
      {std::string(40, 'L'), std::string(30, 'L') + "  "},
      {std::string(32, 'M'), std::string(32, 'M')},
      {"Short", "Short" + std::string(27, ' ')},
  };
  for (const Case& c : labels) {
    // tokens[1] is SERIAL-A at 0x50000001. A 40-character label shows as 30 characters plus two
    // blanks, while a 32-character one shows whole.
    fake_core::core().tokens[1].info.label = c.label;
    // The slot list is read again so the changed label is picked up before the token info is read.
    readSlots();
    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(0x50000001, &info), CKR_OK);
    EXPECT_EQ(field(info.label, 32), c.shown);
  }
  struct Tries {
    uint32_t left;
    CK_FLAGS flags;
  } tries[] = {{3, 0x40D}, {2, 0x1040D}, {1, 0x1040D}, {0, 0x4040D}};
  for (const Tries& t : tries) {
    fake_core::core().tokens[1].info.userPasswordRetries = t.left;
    readSlots();
    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(0x50000001, &info), CKR_OK);
    EXPECT_EQ(info.flags, t.flags) << t.left;
  }
  open(0x50000001, true);
  open(0x50000001, false);
  // This session is on the other slot, so the counts below cover only the two opened on
  // 0x50000001.
  open(0x50000002, true);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(0x50000001, &info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 2u);
  EXPECT_EQ(info.ulRwSessionCount, 1u);
  EXPECT_EQ(info.ulMinPinLen, 4u);
  EXPECT_EQ(info.ulMaxPinLen, 63u);
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(field(info.utcTime, 16), std::string(16, ' '));
  EXPECT_EQ(field(info.model, 16), "VK-Fake         ");
}

TEST_F(SlotsTest, MechanismListAndInfo) {
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetMechanismList(0, nullptr, &count), CKR_OK);
  // The size query reports 15 mechanisms.
  ASSERT_EQ(count, 15u);
  std::vector<CK_MECHANISM_TYPE> types(14);
  count = 14;
  // A 14-entry buffer is one short: the call fails and the count becomes 15.
  EXPECT_EQ(C_GetMechanismList(0, types.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 15u);
  types.resize(15);
  ASSERT_EQ(C_GetMechanismList(0, types.data(), &count), CKR_OK);
  EXPECT_EQ(types.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(types.back(), CKM_SHA512);
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } rows[] = {
      {CKM_RSA_PKCS, 1024, 4096, 0x2B00}, {CKM_SHA256_RSA_PKCS, 1024, 4096, 0x2800},
      {CKM_EC_KEY_PAIR_GEN, 256, 521, 0x10000}, {CKM_ECDSA, 256, 521, 0x2800}, {CKM_SHA_1, 0, 0, 0x400},
  };
  for (const Row& row : rows) {
    CK_MECHANISM_INFO info;
    ASSERT_EQ(C_GetMechanismInfo(0, row.type, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, row.min);
    EXPECT_EQ(info.ulMaxKeySize, row.max);
    EXPECT_EQ(info.flags, row.flags);
    // No mechanism claims CKF_HW.
    EXPECT_EQ(info.flags & CKF_HW, 0u);
  }
  CK_MECHANISM_INFO info;
  // Mechanisms outside the list of 15 answer CKR_MECHANISM_INVALID.
  EXPECT_EQ(C_GetMechanismInfo(0, CKM_ECDSA_SHA224, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(0, CKM_RSA_PKCS_PSS, &info), CKR_MECHANISM_INVALID);
}

TEST_F(SlotsTest, MonitorRaisesOneEventForSlotOne) {
  // Wait for the monitor's first cycle (it reads the list once, then raises the event).
  CK_SLOT_ID slot = 0;
  // The blocking wait returns after the monitor's first cycle, whose event names 0x50000001.
  ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x50000001u);
  // Only one event is raised, so a non-blocking call finds none.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotsTest, FinaliseEndsABlockedWait) {
  CK_SLOT_ID slot = 0;
  // The first event is taken here so the waiter below has nothing left and must block.
  ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);  // the first cycle's event
  auto waiting = std::async(std::launch::async, [] {
    CK_SLOT_ID ignored = 0;
    return C_WaitForSlotEvent(0, &ignored, nullptr);
  });
  // Give the waiter a moment to block; the assertion below holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // C_Finalize wakes the blocked waiter, which answers CKR_CRYPTOKI_NOT_INITIALIZED well under a
  // second instead of waiting for a later event.
  EXPECT_EQ(waiting.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(SlotsTest, GoneTokenLosesItsLoginOthersKeepTheirs) {
  CK_SESSION_HANDLE a = open(0x50000001);
  CK_SESSION_HANDLE b = open(0x50000002);
  ASSERT_EQ(login(a), CKR_OK);
  ASSERT_EQ(login(b), CKR_OK);
  // `previous` is the device count seen last. The call returns true when the list differs and sets
  // `previous` to the new count, 1.
  size_t previous = 2;
  EXPECT_TRUE(p11::noteConnectedDevices({"SERIAL-B"}, previous));
  EXPECT_EQ(previous, 1u);
  // The gone token's session falls back to public, while SERIAL-B's stays logged in and its PIN
  // stays known.
  EXPECT_EQ(stateOf(a), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(stateOf(b), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(p11::pinOf("SERIAL-A"), "");
  EXPECT_EQ(p11::pinOf("SERIAL-B"), "12345678");
  // The gone token's slot id names nothing any more; the other keeps its own.
  CK_SLOT_INFO info;
  EXPECT_EQ(C_GetSlotInfo(0x50000001, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetSlotInfo(0x50000002, &info), CKR_OK);
  // The same list again changes nothing and returns false.
  EXPECT_FALSE(p11::noteConnectedDevices({"SERIAL-B"}, previous));
}

}  // namespace
