#pragma once
// The token-manager window's decisions, kept apart from its widgets so that they can be checked
// one by one: what showing a token leads to, the window's scale, the texts of the information
// panel and of the password checks, and which certificate a key pair's card shows.
#include <functional>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace manager::window {

// The default user password of a fresh token.
inline const char* const kDefaultUserPassword = "794013";

// What showing a token leads to. `info` is what the read just gave (empty serial: nothing could be
// read); `blankChip` says the device watcher reported the shown entry as a chip without a serial.
// Only such a chip is offered for provisioning: a live token whose read failed keeps its data and
// waits for the next read.
enum class DeviceSetup { ProvisionUnserialized, Provision, UserLogin, ForcedPasswordChange, ReadFailed };
DeviceSetup decideDeviceSetup(const TokenInfo& info, bool blankChip);

// The fields of TokenInfo under the names the window gives them.
inline bool passwordChanged(const TokenInfo& info) { return info.infoValue215 == 1; }
inline bool adminPasswordChanged(const TokenInfo& info) { return info.infoValue60 == 1; }
inline int userTriesLeft(const TokenInfo& info) { return static_cast<int>(info.userPasswordRetries); }
inline bool provisioned(const TokenInfo& info) { return info.cardInfoValue >= 1; }
// A token with a sensor on which at least one finger is enrolled.
bool fingersEnrolled(const TokenInfo& info);

// Both scale factors of the window for a work area of width × height.
float windowScale(int workWidth, int workHeight);

// "FIPS 140-3 L3" or "FIPS 140-2 L2" by the model's third character.
std::string fipsLabel(const std::string& model);
// Whether a logged-in user gets the settings button (firmware new enough for the model).
bool offersSettings(const std::string& model, const std::string& firmwareVersion);
// The device list's button text: the label, else the serial; longer than 22 characters it is cut
// to 20 characters (never inside a UTF-8 character) followed by "..".
std::string deviceButtonText(const std::string& label, const std::string& serial);
// The first `count` characters of a UTF-8 text (whole characters only).
std::string utf8Prefix(const std::string& text, size_t count);
size_t utf8Length(const std::string& text);
// Only [A-Za-z0-9_-] of a model text, so that it can name a picture file.
std::string safeImageStem(const std::string& model);
// The information panel's device picture: the model's own when `available` knows it, else its
// family's by the sensor flag, so that no model shows an empty area.
std::string devicePicture(const std::string& model, bool sensor,
                          const std::function<bool(const std::string&)>& available);
// The fingerprint check's animation: the model's own, else the common one.
std::string fingerprintAnimation(const std::string& model, const std::function<bool(const std::string&)>& available);

// The user-password check's error text (code non-zero, not 48).
std::string userCheckFailureText(bool fingersEnrolled, int attemptsLeft);
// The administrator login's error text.
std::string adminCheckFailureText(int failures);
// The voluntary change's failure text.
std::string changePasswordFailureText(int attemptsLeft);
// The forced initial change's failure text.
std::string initialChangeFailureText(int attemptsLeft);
// Empty when the typed password may be checked, else the error message.
std::string loginInputError(const std::string& password);
// Empty when the name may be set, else "Device name not valid". `name` is trimmed already.
bool validTokenName(const std::string& name);

// "Expired" when the validity text (as the core writes it, in UTC+05:30) lies before `now`.
bool certificateExpired(const std::string& validTo, long long nowEpochSeconds);
// Whether the certificate's public key is the key pair's.
bool certificateBelongsTo(const CertificateDetails& details, const VelqorKeyPair& keyPair);

}  // namespace manager::window

#include <array>

namespace manager::window {
// A card's object: the certificate's or the key pair's 16-byte id.
using ObjectId = std::array<uint8_t, 16>;
ObjectId certificateIdOf(const VelqorCertificate& certificate);
ObjectId credentialIdOf(const VelqorKeyPair& keyPair);
// The position of the object with that id in a fresh list; -1 when it is gone.
int findCertificate(const std::vector<VelqorCertificate>& certificates, const ObjectId& id);
int findKeyPair(const std::vector<VelqorKeyPair>& keyPairs, const ObjectId& id);
// The key-pair algorithm code (1-4 RSA 1024-4096, 5-7 EC P-256/384/521) of a certificate's own
// key; 0 when its public key cannot be read.
uint32_t certificateKeyAlgorithm(const CertificateDetails& details);
// A certificate's DER bytes, its stored length kept within the record.
std::vector<uint8_t> certificateDer(const VelqorCertificate& certificate);
}  // namespace manager::window
