#include "companion/cspregistryv2/request_records.h"

#include "base/ct.h"

namespace cspregistryv2 {

bool validChannel(std::string_view channel) {
  return channel == kChannelProduction || channel == kChannelTest;
}

base::Error RelayRecommendationRequest::Validate() const {
  if (Domain != kRelayRecommendationRequestDomain || !validChannel(Channel))
    return ErrRelayRecommendationRequest;
  return {};
}

base::Error SecurityNodeTrustRequest::Validate(const FixedServiceAddressCheck& addressCheck) const {
  if (Domain != kSecurityNodeTrustRequestDomain || !validChannel(Channel))
    return ErrSecurityNodeTrustRequest;
  if (!EndpointID.empty()) {
    if (EndpointID.size() != 32 || base::crypto::IsAllZero(EndpointID) || !Host.empty() ||
        Port != 0)
      return ErrSecurityNodeTrustSelector;
    return {};
  }
  if (!addressCheck || addressCheck(Host, Port)) return ErrSecurityNodeTrustAddress;
  return {};
}

}  // namespace cspregistryv2
