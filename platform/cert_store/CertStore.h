#pragma once
// The user's certificate store "MY" (format in docs/manager.md): a folder, private to the user, of
// "<SHA-1 thumbprint>.der" files, each with a "<thumbprint>.json" sidecar holding its display name,
// the key-provider record that ties it to a token key, and who added it. Files are written 0600
// through a temporary file and a rename, so a reader never sees half an entry. An entry whose files
// are damaged is skipped with a log line and never stops the others.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::cert_store {

// Which key (on which provider) a certificate belongs to.
struct KeyProvider {
  std::string containerName;  // 32 upper-case hex digits of the key's credential id
  std::string providerName;
  uint32_t providerType = 1;  // PROV_RSA_FULL
  uint32_t flags = 0;
  uint32_t keySpec = 0;       // 1 key exchange, 2 signature
};

struct Entry {
  std::string thumbprint;
  std::vector<uint8_t> der;
  std::string displayName;
  std::optional<KeyProvider> keyProvider;
  std::string addedBy;      // the program that added it
  std::string tokenSerial;  // the token it came from; empty when none
};

class CertStore {
 public:
  // The store of that name in the current user's data folder ($XDG_DATA_HOME/velqor/certstore/NAME).
  static std::string userStoreFolder(const std::string& storeName = "MY");

  explicit CertStore(std::string folder);

  // Creates the folder (0700) when missing; false when it cannot be made or is not ours.
  bool open(std::string& error);
  // Adds a certificate, replacing an entry of the same thumbprint. False for bytes that are no
  // certificate and for a failed write.
  bool add(const std::vector<uint8_t>& der, const std::optional<KeyProvider>& keyProvider,
           const std::string& addedBy, const std::string& tokenSerial, std::string& error);
  // Every readable entry, ordered by thumbprint.
  std::vector<Entry> enumerate() const;
  // Deletes the entry; false when it does not exist or cannot be deleted.
  bool remove(const std::string& thumbprint, std::string& error);

  const std::string& folder() const { return folder_; }

 private:
  std::optional<Entry> readEntry(const std::string& thumbprint) const;

  std::string folder_;
};

}  // namespace platform::cert_store
