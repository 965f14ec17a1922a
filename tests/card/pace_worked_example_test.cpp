// The host's side of PACE alone against the ICAO Doc 9303 worked example (generic mapping,
// brainpoolP256r1): the chip's answers come from a scripted responder that computes them with the
// virtual chip's OpenSSL arithmetic from the example's chip secrets, and the host's randomness is
// the example's. Then the chip's points are spoiled one at a time.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <deque>

#include "card/PaceCrypto.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/emulator/chip/ChipCrypto.h"

namespace card_test {
namespace {

namespace ec = velqor::chip::crypto::brainpool;

// Step 1 answers with kNonce encrypted under kPasswordKey by one AES block, so the host must
// recover exactly this nonce with this key before its mapping can match the example.
const Bytes kPasswordKey = fromHex("89B8EA2CEC21E5C2C51EE7EFB79647F5");
const Bytes kNonce = fromHex("3F00C4D39D153F2B2A214A078D899B22");
// The host's two random scalars, handed out in this order: kHostA1 makes the mapping key a1·G and
// kHostA2 the agreement key, as the recomputation in TheExampleKeysAndTokensFromTheirPieces shows.
const Bytes kHostA1 = fromHex("7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99");
const Bytes kHostA2 = fromHex("A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595");
// The chip's scalars: b1 for its mapping key b1·G, b2 for its agreement key b2·G'.
const Bytes kChipB1 = fromHex("498FF49756F2DC1587840041839A85982BE7761D14715FB091EFA7BCE9058560");
const Bytes kChipB2 = fromHex("107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A");
// Expected results as upper-case hex, compared with toHex output.
const char* const kEncKey = "F5F0E35C0D7161EE6724EE513A0D9A7F";
const char* const kMacKey = "FE251C7858B356B24514B3BD5F4297D1";
const char* const kHostToken = "C2B0BD78D94BA866";
const char* const kChipToken = "3ABB9674BCE93C08";

Bytes withStatus(Bytes data) {
  data.insert(data.end(), {0x90, 0x00});
  return data;
}

// Wraps one tagged value in a 7C object with one-byte lengths; a 65-byte point gives 7C 43, the
// tag, 41, the point, then 90 00.
Bytes gaAnswer(uint8_t tag, const Bytes& value) {
  Bytes out = {0x7C, static_cast<uint8_t>(value.size() + 2), tag, static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return withStatus(out);
}

// The value of the general authenticate command's inner object.
Bytes gaValue(const Bytes& apdu) { return apdu.size() > 9 ? Bytes(apdu.begin() + 9, apdu.begin() + 9 + apdu[8]) : Bytes{}; }

// The chip's half of the worked example; each answer can be replaced to spoil a step.
struct ScriptedChip {
  // Filled from the host's commands as the steps run: the mapping key and G' feed step 3, and
  // hostToken is read by the tests.
  Bytes hostMappingKey;
  Bytes mappedGenerator;
  Bytes chipKey;
  Bytes hostToken;
  // Identity hooks by default, so an untouched script plays the example unchanged.
  std::function<Bytes(Bytes)> spoilMappingKey = [](Bytes p) { return p; };
  std::function<Bytes(Bytes)> spoilAgreementKey = [](Bytes p) { return p; };
  Bytes chipToken = fromHex(kChipToken);
  bool echoHostKey = false;  // answers step 3 with the host's own key

  std::optional<Bytes> answer(const Bytes& apdu) {
    // Anything that is not a general authenticate (INS 86), such as SELECT and MSE:SET AT, just
    // succeeds.
    if (apdu.size() < 4 || apdu[1] != 0x86) return withStatus({});  // SELECT, MSE:SET AT
    // Lc of 2 marks step 1: the later steps' bodies hold a point or a token and are longer.
    if (apdu[4] == 0x02) {
      Bytes encrypted = velqor::chip::crypto::aesBlock(kPasswordKey, kNonce);
      return gaAnswer(0x80, encrypted);
    }
    // Byte 7 is the inner tag: the command is header, Lc, 7C, its length, then tag, length and
    // value from byte 9, which is where gaValue reads.
    switch (apdu[7]) {
      case 0x81: {
        hostMappingKey = gaValue(apdu);
        // Generic mapping on the chip's side: H is b1 times the host's mapping key, then G' = s·G
        // + H.
        Bytes shared = ec::multiply(kChipB1, hostMappingKey);
        mappedGenerator = ec::add(ec::multiply(kNonce, ec::generator()), shared);
        // The spoil hook runs only on the key sent out, after G' is fixed, so a spoiled key
        // changes only what the host computes.
        return gaAnswer(0x82, spoilMappingKey(ec::multiply(kChipB1, ec::generator())));
      }
      case 0x83:
        chipKey = echoHostKey ? gaValue(apdu) : spoilAgreementKey(ec::multiply(kChipB2, mappedGenerator));
        return gaAnswer(0x84, chipKey);
      case 0x85:
        hostToken = gaValue(apdu);
        return gaAnswer(0x86, chipToken);
      default:
        return withStatus({});
    }
  }
};

class PaceWorkedExample : public ::testing::Test {
 protected:
  PaceWorkedExample() {
    // Returning nullopt lets the virtual chip answer; every other command goes to the scripted
    // chip or to the fixed protected answer below.
    bench.interceptor = [this](const Bytes& apdu) -> std::optional<Bytes> {
      if (apdu.size() >= 4 && apdu[0] == 0xFF) return std::nullopt;  // serial queries: the chip
      // The example's protected answer to the SELECT: status object 99 02 90 00, an 8E MAC object,
      // then 90 00.
      if (answerSecureSelect && apdu[0] == 0x0C) return fromHex("990290008E08BEA7B381C494A0799000");
      return script.answer(apdu);
    };
    // Consumed front first by the randomBytes hook; tests that run PACE more than once refill it.
    randomDraws = {kHostA1, kHostA2};
  }

  // A session with a connection and the example's password key, as after the serial read.
  CardSession& connectedSession() {
    bench.list();
    CardSession& session = bench.card->findSession(kSerial);
    uint32_t protocol = 0;
    // The fake PC/SC layer hands back the handle and protocol, which are stored on the session
    // that enablePace works on.
    EXPECT_EQ(bench.pcsc.connect(77, kReader, &session.cardHandle, &protocol), 0);
    session.protocol = protocol;
    session.pacePasswordKey = kPasswordKey;
    return session;
  }

  ChipOnFakeReader bench{chipConfig(), true};
  ScriptedChip script;
  std::deque<Bytes> randomDraws;
  bool answerSecureSelect = false;

  // Must run before connectedSession: it replaces bench.card, and a session reference taken from
  // the old interface would dangle.
  void injectRandomness() {
    // The environment is fixed when the interface is made: make it again with the example's draws.
    CardEnvironment environment = CardEnvironment::system();
    environment.sleep = [](uint32_t) {};
    environment.randomBytes = [this](uint8_t* out, size_t length) {
      // A draw is refused when none are left or its length differs from the request, so a request
      // the example does not foresee fails instead of getting the wrong bytes.
      if (randomDraws.empty() || randomDraws.front().size() != length) return false;
      std::copy(randomDraws.front().begin(), randomDraws.front().end(), out);
      randomDraws.pop_front();
      return true;
    };
    bench.card = std::make_unique<PKCS11CCIDDeviceInterface>(bench.pcsc, environment);
  }
};

TEST_F(PaceWorkedExample, KeysTokensAndTheFirstProtectedCommand) {
  injectRandomness();
  CardSession& session = connectedSession();
  // Runs every PACE step against the scripted chip, which also records the host's token.
  ASSERT_TRUE(bench.card->enablePace(kSerial));
  EXPECT_EQ(toHex(session.sessionEncKey), kEncKey);
  EXPECT_EQ(toHex(session.sessionMacKey), kMacKey);
  EXPECT_EQ(toHex(script.hostToken), kHostToken);
  // The counter stays at zero after PACE, so the SELECT below is protected with counter 1 as in
  // the example.
  EXPECT_EQ(session.sendSequenceCounter, Bytes(16, 0));
  EXPECT_TRUE(session.paceEstablished);

  answerSecureSelect = true;
  uint8_t answer[64];
  int answerLength = -1;
  EXPECT_EQ(bench.card->secureTransmit(kSerial, 0x0C, 0xA4, 0x04, 0x0C, fromHex("A0000002471001"), 0, answer,
                                       &answerLength, sizeof answer),
            0);
  // The fixed answer has no data object, so nothing is returned.
  EXPECT_EQ(answerLength, 0);
  // Byte for byte the example's protected SELECT, so the keys and counter reach secureTransmit
  // unchanged.
  EXPECT_EQ(toHex(bench.pcsc.sent.back()), "0CA4040C1D871101752F676B09FAC86A87D632749A49C7CC8E08C18BA1FCE707BD9F00");
}

TEST_F(PaceWorkedExample, TheExampleKeysAndTokensFromTheirPieces) {
  // Recomputed without the protocol code: the chip's agreement key is b2·(s·G + b1·a1·G), and the
  // shared secret is a2 times it.
  Bytes publicChipKey = ec::multiply(kChipB2, ec::add(ec::multiply(kNonce, ec::generator()),
                                                      ec::multiply(kChipB1, ec::multiply(kHostA1, ec::generator()))));
  Bytes secret = ec::multiply(kHostA2, publicChipKey);
  // Bytes 1 to 32 of the uncompressed point 04 || X || Y are X, the only part the keys are derived
  // from.
  Bytes x(secret.begin() + 1, secret.begin() + 33);
  // Counter 1 gives the encryption key, counter 2 the MAC key.
  EXPECT_EQ(toHex(pace::deriveSessionKey(x, 1)), kEncKey);
  EXPECT_EQ(toHex(pace::deriveSessionKey(x, 2)), kMacKey);
  // The host's token is a MAC under the MAC key over the protocol OID and the chip's public
  // agreement key.
  EXPECT_EQ(toHex(pace::computeAuthToken(fromHex(kMacKey), pace::kProtocolOid, publicChipKey)), kHostToken);
}

// n - s, divided by a1, modulo the group order: the mapping key that puts G' at infinity.
Bytes infinityMappingKey() {
  BN_CTX* context = BN_CTX_new();
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7");
  BIGNUM* s = BN_bin2bn(kNonce.data(), static_cast<int>(kNonce.size()), nullptr);
  BIGNUM* a1 = BN_bin2bn(kHostA1.data(), static_cast<int>(kHostA1.size()), nullptr);
  BIGNUM* k = BN_new();
  // k = (n - s)·a1⁻¹ mod n; the host then gets H = a1·k·G = (n - s)·G = -s·G, so G' = s·G + H is
  // the point at infinity.
  BN_sub(k, order, s);
  // BN_mod_inverse overwrites a1 with its inverse in place.
  BN_mod_inverse(a1, a1, order, context);
  BN_mod_mul(k, k, a1, order, context);
  Bytes scalar(32);
  // Left-padded to 32 bytes so a smaller k still gives a fixed-width scalar.
  BN_bn2binpad(k, scalar.data(), 32);
  BN_free(k);
  BN_free(a1);
  BN_free(s);
  BN_free(order);
  BN_CTX_free(context);
  return ec::multiply(scalar, ec::generator());
}

struct SpoiledStep {
  const char* name;
  std::function<void(ScriptedChip&)> spoil;
  const char* line;
};

TEST_F(PaceWorkedExample, TheChipsPointsAndTokenAreChecked) {
  // Points are 65 bytes, 04 then X then Y: p[64] flips a bit of Y, p[10] one of X, p[0] replaces
  // the prefix; the expected line names the step where the host stops.
  const std::vector<SpoiledStep> steps = {
      {"mapping key off the curve",
       [](ScriptedChip& s) { s.spoilMappingKey = [](Bytes p) { p[64] ^= 1; return p; }; }, "GA2 failed"},
      {"mapping key without its prefix",
       [](ScriptedChip& s) { s.spoilMappingKey = [](Bytes p) { p[0] = 0x02; return p; }; }, "GA2 failed"},
      {"mapping key cut short",
       [](ScriptedChip& s) { s.spoilMappingKey = [](Bytes p) { p.resize(33); return p; }; }, "GA2 failed"},
      {"mapping key at infinity",
       [](ScriptedChip& s) { s.spoilMappingKey = [](Bytes) { return Bytes(65, 0); }; }, "GA2 failed"},
      {"mapped generator at infinity",
       [](ScriptedChip& s) { s.spoilMappingKey = [](Bytes) { return infinityMappingKey(); }; },
       "generic mapping failed"},
      {"agreement key off the curve",
       [](ScriptedChip& s) { s.spoilAgreementKey = [](Bytes p) { p[10] ^= 1; return p; }; }, "GA3 failed"},
      {"agreement key equal to the host's", [](ScriptedChip& s) { s.echoHostKey = true; }, "GA3 failed"},
      {"wrong chip token", [](ScriptedChip& s) { s.chipToken[0] ^= 1; }, "authentication token mismatch"},
  };
  for (const SpoiledStep& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh script, so no earlier step's spoiling carries over.
    script = ScriptedChip{};
    step.spoil(script);
    // The earlier run used up the draws; injectRandomness then rebuilds the interface around them.
    randomDraws = {kHostA1, kHostA2};
    injectRandomness();
    CardSession& session = connectedSession();
    // Only log text written after this point is searched, so an earlier step's line cannot satisfy
    // this one.
    const size_t logBefore = bench.log.text().size();
    EXPECT_FALSE(bench.card->enablePace(kSerial));
    EXPECT_FALSE(session.paceEstablished);
    // A failed run leaves no session keys behind.
    EXPECT_TRUE(session.sessionEncKey.empty());
    EXPECT_NE(bench.log.text().find(std::string("CCID enablePace: ") + step.line, logBefore), std::string::npos);
  }
}

}  // namespace
}  // namespace card_test
