#include "manager/Provisioning.h"

namespace manager {

bool isBlankToken(const TokenInfo&) { return false; }
bool loadProvisioningConfig(const std::string&, const std::vector<uint8_t>&, P71ProvisionConfig&, std::string&) {
  return false;
}
std::vector<uint8_t> paceDerivationData() { return {}; }
P71ProvisionResult runProvisioning(CoreApi&, const std::string&, bool, const P71ProvisionConfig&) { return {}; }
AfterProvision afterProvision(const TokenInfo&) { return AfterProvision::ReadFailed; }

ProvisioningFlow::ProvisioningFlow(CoreApi& core, Window window) : core_(core), window_(std::move(window)) {}
ProvisioningFlow::~ProvisioningFlow() = default;
bool ProvisioningFlow::startProvisioning(const std::string&, bool) { return false; }
void ProvisioningFlow::onProvisionResult(const P71ProvisionResult&) {}

}  // namespace manager
