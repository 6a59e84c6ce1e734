// Test peer of VerifiedTrust (not part of the library): records that no
// verification makes, for the role and freshness gates of their readers.
#pragma once

#include <string>
#include <utility>

#include "companion/cspconnectioninfo/verified_trust.h"

namespace cspconnectioninfo {

class VerifiedTrustTestPeer {
 public:
  static VerifiedTrust WithProductRole(VerifiedTrust trust, std::string role) {
    trust.productRole_ = std::move(role);
    return trust;
  }
  static VerifiedTrust WithoutFreshContext(VerifiedTrust trust) {
    trust.fresh_.reset();
    return trust;
  }
  static VerifiedTrust WithScope(VerifiedTrust trust, RegistryTrustScope scope) {
    trust.registryScope_ = std::move(scope);
    return trust;
  }
};

}  // namespace cspconnectioninfo
