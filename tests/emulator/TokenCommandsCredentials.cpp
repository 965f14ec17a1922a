// Key pairs on the token: lists, details, generation, import, renaming, deletion,
// decryption and encryption, in the standard and the own-credential family.
#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

// Tag 37 carries key material in both directions: the private parts on import, and the modulus
// with the padded exponent in runOwnPublicKey. Tag 45 is the public key in key details.
enum : uint16_t {
  kClaimKeyUsage = 36,
  kClaimKeyData = 37,
  kClaimAesKey = 40,
  kClaimPublicKey = 45,
  kClaimData = 51,
  kClaimCiphertext = 52,
  kClaimEncrypted = 53,
  kClaimPlaintext = 54,
  kClaimCredentialId = 71,
  kClaimOwnLabel = 106,
  kClaimOwnObjectId = 109,
  kClaimIdList = 115,
  kClaimCount = 116,
  kClaimOwnObjectIdAgain = 122,
  kClaimAlgorithm = 183,
  kClaimLabel = 207,
  kClaimTpmError = 210,
  kClaimObjectId = 220,
};

constexpr size_t kMaxLabel = 128;
constexpr size_t kMaxOwnLabel = 64;
constexpr size_t kMaxObjectId = 128;

// Credential ids must be 16 bytes; any other length is treated as absent, so requestedCredential
// answers 2.
const Claim* credentialIdClaim(const ClaimList& claims) {
  const Claim* id = bytesClaim(claims, kClaimCredentialId);
  return id && id->bytes.size() == 16 ? id : nullptr;
}

// Finds the credential named by claim 71 of `claims`, answering 2 or 3 when it cannot.
Credential* requestedCredential(CommandContext& ctx, const ClaimList& claims, std::optional<CredentialFamily> family,
                                Answer& answer) {
  const Claim* id = credentialIdClaim(claims);
  if (!id) {
    answer.code = codes::kBadRequest;
    return nullptr;
  }
  // The family is passed through unchanged: runEncrypt passes nullopt, and every other caller
  // names one family.
  Credential* credential = findCredential(ctx.state, id->bytes, family);
  if (!credential) answer.code = codes::kUnknownCredential;
  return credential;
}

// Checks run in this order: ciphertext present, password if sent, credential lookup, RSA key,
// exact length, decryption. An RSA key with a 256-byte modulus accepts only a 256-byte ciphertext,
// because EVP_PKEY_get_size gives an RSA key's modulus length in bytes.
void decryptIn(CommandContext& ctx, const Request& request, Answer& answer, CredentialFamily family) {
  const Claim* ciphertext = bytesClaim(request.payload, kClaimCiphertext);
  if (!ciphertext || ciphertext->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  Credential* credential = requestedCredential(ctx, request.payload, family, answer);
  if (!credential) return;
  EVP_PKEY* key = credential->key.get();
  if (!crypto::isRsa(key)) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  if (ciphertext->bytes.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) {
    answer.code = codes::kBadRequest;
    return;
  }
  std::optional<Bytes> plain = rsaDecryptPkcs1(key, ciphertext->bytes);
  // Any decryption failure, bad padding included, answers 4.
  if (!plain) {
    answer.code = codes::kOperationFailed;
    return;
  }
  answer.payload.push_back(Claim::blob(kClaimPlaintext, std::move(*plain)));
}

void listFamily(CommandContext& ctx, CredentialFamily family, ClaimList& place) {
  std::vector<Bytes> ids = familyIds(ctx.state, family);
  Bytes joined;
  for (const Bytes& id : ids) joined.insert(joined.end(), id.begin(), id.end());
  // The count goes in claim 116 and the concatenated ids in claim 115; the certificate list uses
  // 218 and 217 instead.
  place.push_back(Claim::uint32(kClaimCount, static_cast<uint32_t>(ids.size())));
  place.push_back(Claim::blob(kClaimIdList, std::move(joined)));
}

// Takes a fresh id and the next value of the creation counter shared with certificates, stores the
// key pair, and returns the id for the answer.
Bytes newCredential(CommandContext& ctx, Credential credential) {
  Bytes id = unusedId(ctx.state.credentials);
  credential.created = ++ctx.state.creationCounter;
  ctx.state.credentials[id] = std::move(credential);
  return id;
}

// The descriptive claims every new key pair of the standard family carries.
bool readStandardDescription(const Request& request, Credential& credential) {
  std::optional<std::string> label = textClaim(request.payload, kClaimLabel);
  std::optional<uint32_t> usage = numberClaim(request.payload, kClaimKeyUsage);
  const Claim* objectId = findClaim(request.payload, kClaimObjectId);
  if (label) credential.label = *label;
  if (usage) credential.keyUsage = *usage;
  if (objectId) {
    // A present object id of the wrong type fails the whole description. A label or usage is taken
    // only when sent; otherwise it keeps the Credential default.
    if (objectId->type != kTypeBytes) return false;
    credential.objectId = objectId->bytes;
  }
  return credential.label.size() <= kMaxLabel && credential.objectId.size() <= kMaxObjectId;
}

// The limit is compared against countFamily for the single family passed, and a full store answers
// 40.
bool roomFor(CommandContext& ctx, CredentialFamily family, Answer& answer) {
  if (countFamily(ctx.state, family) < ctx.options.maxCredentials) return true;
  answer.code = codes::kStorageFull;
  return false;
}

// Standard import: the modulus, then the private exponent (product 49 and up) or the
// first prime (older products), as the host packs them.
crypto::PKey keyFromStandardImport(const TokenProfile& profile, size_t modulusBytes, const Bytes& data) {
  // The data must be longer than the modulus, and the part after it may be no longer than the
  // modulus. With a 256-byte modulus, 257 to 512 bytes pass, while 256 or 513 fail before any key
  // is built.
  if (data.size() <= modulusBytes) return nullptr;
  Bytes modulus(data.begin(), data.begin() + static_cast<long>(modulusBytes));
  Bytes second(data.begin() + static_cast<long>(modulusBytes), data.end());
  if (second.size() > modulusBytes) return nullptr;
  return profile.productId >= 49 ? rsaFromModulusAndPrivateExponent(modulus, second)
                                 : rsaFromModulusAndPrime(modulus, second);
}

}  // namespace

void runDecrypt(CommandContext& ctx, const Request& request, Answer& answer) {
  decryptIn(ctx, request, answer, CredentialFamily::Standard);
}

void runDecryptOwn(CommandContext& ctx, const Request& request, Answer& answer) {
  decryptIn(ctx, request, answer, CredentialFamily::Own);
}

void runEncrypt(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* data = bytesClaim(request.payload, kClaimData);
  if (!data || data->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // No family is given to the lookup here, unlike the other commands, and only RSA keys can
  // encrypt.
  Credential* credential = requestedCredential(ctx, request.payload, std::nullopt, answer);
  if (!credential) return;
  if (!crypto::isRsa(credential->key.get())) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  std::optional<Bytes> sealed = rsaEncryptPkcs1(credential->key.get(), data->bytes);
  if (!sealed) {
    answer.code = codes::kBadRequest;  // longer than the key can take
    return;
  }
  answer.payload.push_back(Claim::blob(kClaimEncrypted, std::move(*sealed)));
}

void runListCredentials(CommandContext& ctx, const Request& request, Answer& answer) {
  (void)request;  // claim 28 = 0 asks for no password; nothing else to read
  // The standard list goes wherever answerPlace decides, while the own-family list below always
  // goes into the payload.
  listFamily(ctx, CredentialFamily::Standard, answerPlace(ctx, answer));
}

void runListOwnCredentials(CommandContext& ctx, const Request&, Answer& answer) {
  listFamily(ctx, CredentialFamily::Own, answer.payload);
}

void runKeyDetails(CommandContext& ctx, const Request& request, Answer& answer) {
  // The id is read from wherever requestPlace points, and the details are written to answerPlace;
  // both depend on the context.
  Credential* credential =
      requestedCredential(ctx, requestPlace(ctx, request), CredentialFamily::Standard, answer);
  if (!credential) return;
  ClaimList& place = answerPlace(ctx, answer);
  place.push_back(Claim::blob(kClaimObjectId, credential->objectId));
  place.push_back(Claim::text(kClaimLabel, credential->label));
  place.push_back(Claim::uint32(kClaimKeyUsage, credential->keyUsage));
  place.push_back(Claim::text(kClaimAlgorithm, credential->algorithm));
  place.push_back(Claim::blob(kClaimPublicKey, reportedPublicKey(credential->key.get())));
}

void runOwnCredentialData(CommandContext& ctx, const Request& request, Answer& answer) {
  Credential* credential = requestedCredential(ctx, request.payload, CredentialFamily::Own, answer);
  if (!credential) return;
  answer.payload.push_back(Claim::text(kClaimAlgorithm, credential->algorithm));
  answer.payload.push_back(Claim::blob(kClaimOwnObjectId, credential->objectId));
  answer.payload.push_back(Claim::text(kClaimOwnLabel, credential->label));
  answer.payload.push_back(Claim::uint32(kClaimKeyUsage, credential->keyUsage));
}

void runOwnPublicKey(CommandContext& ctx, const Request& request, Answer& answer) {
  Credential* credential = requestedCredential(ctx, request.payload, CredentialFamily::Own, answer);
  if (!credential) return;
  EVP_PKEY* key = credential->key.get();
  if (!crypto::isRsa(key)) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  // Modulus, then the public exponent padded to the modulus size: the host keeps the first half.
  Bytes modulus = reportedPublicKey(key);
  Bytes exponent = rsaPublicExponent(key);
  Bytes both = modulus;
  both.insert(both.end(), modulus.size() - exponent.size(), 0);
  both.insert(both.end(), exponent.begin(), exponent.end());
  answer.payload.push_back(Claim::blob(kClaimKeyData, std::move(both)));
}

void runOwnAesKey(CommandContext& ctx, const Request& request, Answer& answer) {
  // The own family holds RSA key pairs only: there is never an AES key to hand out.
  if (requestedCredential(ctx, request.payload, CredentialFamily::Own, answer)) answer.code = codes::kWrongKeyType;
}

// The shape checks answer 2 first, then the password and room checks run. An unknown algorithm
// answers 6 only after those, so a full store answers 40 even for a bad algorithm name.
void runGenerateKeyPair(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> algorithm = textClaim(request.payload, kClaimAlgorithm);
  Credential credential;
  if (!algorithm || !readStandardDescription(request, credential)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  if (!roomFor(ctx, CredentialFamily::Standard, answer)) return;
  credential.key = generateForAlgorithm(*algorithm);
  if (!credential.key) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  credential.algorithm = *algorithm;
  answer.payload.push_back(Claim::blob(kClaimCredentialId, newCredential(ctx, std::move(credential))));
}

void runImportKey(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> algorithm = textClaim(request.payload, kClaimAlgorithm);
  const Claim* data = bytesClaim(request.payload, kClaimKeyData);
  Credential credential;
  if (!algorithm || !data || !readStandardDescription(request, credential)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // Refusal applies only to profiles that have an own-credential family. It answers 7 with code
  // 165 in error claim 210, after the password check and before the algorithm is looked at.
  if (ctx.options.refuseStandardImport && hasOwnCredentialFamily(ctx.profile)) {
    answer.code = codes::kTpmError;
    answer.errorHeader.push_back(Claim::uint32(kClaimTpmError, codes::kTpmErrorUseOwnFamily));
    return;
  }
  // A modulus size of zero means the algorithm name gives no RSA size, which answers 6.
  size_t modulusBytes = rsaModulusBytesForAlgorithm(*algorithm);
  if (!modulusBytes) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  if (!roomFor(ctx, CredentialFamily::Standard, answer)) return;
  credential.key = keyFromStandardImport(ctx.profile, modulusBytes, data->bytes);
  if (!credential.key) {
    answer.code = codes::kBadRequest;
    return;
  }
  credential.algorithm = *algorithm;
  answer.payload.push_back(Claim::blob(kClaimCredentialId, newCredential(ctx, std::move(credential))));
}

void runImportOwnKey(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> algorithm = textClaim(request.payload, kClaimAlgorithm);
  std::optional<std::string> label = textClaim(request.payload, kClaimOwnLabel);
  std::optional<uint32_t> usage = numberClaim(request.payload, kClaimKeyUsage);
  const Claim* objectId = bytesClaim(request.payload, kClaimOwnObjectId);
  const Claim* data = bytesClaim(request.payload, kClaimKeyData);
  // The size is computed early, but a zero size is answered (with 6) only after the shape and
  // password checks, so a malformed request answers 2 first.
  size_t modulusBytes = algorithm ? rsaModulusBytesForAlgorithm(*algorithm) : 0;
  if (!algorithm || !data || (label && label->size() > kMaxOwnLabel) ||
      (objectId && objectId->bytes.size() > kMaxObjectId)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  if (!modulusBytes) {
    answer.code = codes::kWrongKeyType;
    return;
  }
  if (!roomFor(ctx, CredentialFamily::Own, answer)) return;
  // Modulus and private exponent, each as long as the modulus.
  if (data->bytes.size() != 2 * modulusBytes) {
    answer.code = codes::kBadRequest;
    return;
  }
  Credential credential;
  credential.key = rsaFromModulusAndPrivateExponent(Bytes(data->bytes.begin(), data->bytes.begin() + static_cast<long>(modulusBytes)),
                                                    Bytes(data->bytes.begin() + static_cast<long>(modulusBytes), data->bytes.end()));
  if (!credential.key) {
    answer.code = codes::kBadRequest;
    return;
  }
  credential.algorithm = *algorithm;
  // A missing label leaves the label empty. The family is set to Own here, and the id and creation
  // number come from newCredential.
  credential.label = label.value_or("");
  if (objectId) credential.objectId = objectId->bytes;
  if (usage) credential.keyUsage = *usage;
  credential.family = CredentialFamily::Own;
  answer.payload.push_back(Claim::blob(kClaimCredentialId, newCredential(ctx, std::move(credential))));
}

void runSetCredentialInfo(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> label = textClaim(request.payload, kClaimLabel);
  const Claim* objectId = findClaim(request.payload, kClaimObjectId);
  // The object id travels as bytes or, when the host made one up, as its 32 characters.
  bool objectIdOk = !objectId || objectId->type == kTypeBytes || objectId->type == kTypeString;
  if (!objectIdOk || (label && label->size() > kMaxLabel) || (objectId && objectId->bytes.size() > kMaxObjectId)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // Only standard-family pairs can be updated, and the password is checked before the lookup.
  Credential* credential = requestedCredential(ctx, request.payload, CredentialFamily::Standard, answer);
  if (!credential) return;
  if (label) credential->label = *label;
  if (objectId) credential->objectId = objectId->bytes;
  // The id claim cannot be null here, because requestedCredential has just found a credential by
  // that same claim.
  answer.payload.push_back(Claim::blob(kClaimCredentialId, credentialIdClaim(request.payload)->bytes));
}

void runDeleteCredential(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // The erase reuses the id claim that requestedCredential has just validated and found.
  if (requestedCredential(ctx, request.payload, CredentialFamily::Standard, answer))
    ctx.state.credentials.erase(credentialIdClaim(request.payload)->bytes);
}

void runDeleteOwnCredential(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // Same order as runDeleteCredential, password first, but the lookup is limited to the own
  // family.
  if (requestedCredential(ctx, request.payload, CredentialFamily::Own, answer))
    ctx.state.credentials.erase(credentialIdClaim(request.payload)->bytes);
}

}  // namespace velqor::emulator
