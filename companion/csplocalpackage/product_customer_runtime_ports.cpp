// The package as customer_runtime_join's ports see it for one product
// connection run (local_package.h, customerJoinPolicyVerifier).
//
// The verifier function and the admissions it makes may outlive the run
// (an admission travels with its attachment to the first application
// channel), so the ports reach the package through its publication anchor:
// once the package has closed, the envelope reads as empty and no
// publication is current.
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace csplocalpackage {

namespace {

// The claimed connection: the values customer admission reads are fixed by
// its preparation and copied once, under connectionMu_.
class productConnectionView final : public cspcompanionrecords::ProductConnection {
 public:
  productConnectionView(std::shared_ptr<cspcompanionrecords::activeProductConnection> active,
                        cspconnectioninfo::VerifiedTrust trust, bool delegated)
      : active_(std::move(active)), trust_(std::move(trust)), delegated_(delegated) {}
  base::Result<cspcompanionrecords::Digest> CustomerRuntimeScopeDigest() const override {
    return trust_.CustomerRuntimeScopeDigest();
  }
  cspidentity::Binding CompanionBinding() const override { return trust_.Companion(); }
  bool AccountDelegatedBootstrap() const override { return delegated_; }
  const std::shared_ptr<cspcompanionrecords::activeProductConnection>& active() const {
    return active_;
  }

 private:
  std::shared_ptr<cspcompanionrecords::activeProductConnection> active_;
  cspconnectioninfo::VerifiedTrust trust_;
  bool delegated_;
};

const std::shared_ptr<cspcompanionrecords::activeProductConnection>* activeOf(
    const cspcompanionrecords::ProductConnection& connection) {
  const auto* view = dynamic_cast<const productConnectionView*>(&connection);
  return view ? &view->active() : nullptr;
}

}  // namespace

base::Result<cspcompanionrecords::CustomerJoinPolicy> LocalPackage::customerJoinPolicyVerifier(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  // A local class of this member: it reaches the package's anchor and lock.
  class ports final : public cspcompanionrecords::LocalPackagePorts {
   public:
    explicit ports(std::shared_ptr<publicationAnchor> anchor) : anchor_(std::move(anchor)) {}
    base::Result<cspconnectioninfo::VerifiedArtifactProfile> EmbeddedTrustProfile() const override {
      const auto& v = cspcompanionrecords::embeddedProductValues();
      return cspproducttrust::VerifyEmbedded(v.Profile, v.BuildID, v.Channel,
                                             cspcompanionrecords::kEmbeddedProductRole);
    }
    base::Result<std::shared_ptr<cspcompanionrecords::RegistryTimeSource>> NewRegistryTime()
        const override {
      auto client = cspcompanionrecords::PackagedRegistryTimeClient();
      if (!client) return base::Fail(client.error());
      return cspcompanionrecords::PublicTimeSource(std::move(*client));
    }
    base::Bytes ConnectionEnvelope(
        const cspcompanionrecords::ProductConnection& connection) const override {
      const auto* active = activeOf(connection);
      if (!active || !*active) return {};
      std::lock_guard anchorLock(anchor_->mu);
      if (!anchor_->package) return {};
      std::lock_guard lock(anchor_->package->connectionMu_);
      return base::Bytes((*active)->envelope.begin(), (*active)->envelope.end());
    }
    base::Error RequireCurrentPublication(
        const cspcompanionrecords::ProductConnection& connection,
        const cspcompanionrecords::Digest& envelopeSHA256) const override {
      const auto* active = activeOf(connection);
      if (!active || !*active) return cspcompanionrecords::ErrRuntimeAuthorityUnavailable;
      std::lock_guard anchorLock(anchor_->mu);
      if (!anchor_->package ||
          !anchor_->package->currentMaintenancePublication(*active, envelopeSHA256))
        return cspcompanionrecords::ErrRuntimeAuthorityUnavailable;
      return base::Error();
    }

   private:
    std::shared_ptr<publicationAnchor> anchor_;
  };

  if (!connection) return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
  std::shared_ptr<const cspcompanionrecords::ProductConnection> view;
  {
    std::lock_guard lock(connectionMu_);
    view = std::make_shared<productConnectionView>(
        connection, connection->trust,
        connection->presentationBootstrap.DelegationContext().has_value());
  }
  return ::cspcompanionrecords::customerJoinPolicyVerifier(
      std::make_shared<ports>(publicationAnchor_), std::move(view));
}

}  // namespace csplocalpackage
