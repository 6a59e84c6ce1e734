#include "companion/cspconnectioninfo/grant_bootstrap.h"

#include <algorithm>

#include "companion/cspconnectioninfo/bootstrap_trust.h"

namespace cspconnectioninfo {
namespace {

class bootstrapView final : public GrantBootstrap {
 public:
  explicit bootstrapView(VerifiedRegistryBootstrapTrust trust) : trust_(std::move(trust)) {}

  base::Error RequireCurrentAt(base::WallTime now) const override {
    return trust_.RequireCurrentAt(now);
  }
  std::string RootAudience() const override {
    return trust_.Sealed() ? trust_.Root().Audience : std::string();
  }
  std::string Realm() const override { return trust_.Realm().text(); }
  RegistryTrustScope RegistryScope() const override { return trust_.RegistryScope(); }
  base::Bytes PreferredKeyID() const override {
    auto bundle = trust_.RegistryBundle();
    return base::Bytes(bundle.PreferredKeyID.begin(), bundle.PreferredKeyID.end());
  }
  std::uint64_t MaximumStatementExpiryMS() const override {
    return trust_.MaximumStatementExpiryMS();
  }
  std::optional<GrantDelegation> DelegationContext() const override {
    auto context = trust_.DelegationContext();
    auto delegation = trust_.Delegation();
    if (!context || !delegation) return std::nullopt;
    return GrantDelegation{context->CompanyID, context->RegistrationID, context->Issuer,
                           delegation->roles()};
  }
  base::Result<std::array<std::uint8_t, 32>> CustomerRuntimeScopeDigest() const override {
    return trust_.CustomerRuntimeScopeDigest();
  }

 private:
  const VerifiedRegistryBootstrapTrust trust_;
};

}  // namespace

GrantBootstrapRef GrantBootstrapOf(const VerifiedRegistryBootstrapTrust& trust) {
  return std::make_shared<bootstrapView>(trust);
}

}  // namespace cspconnectioninfo
