// Re-use of the active document's security node.
#include "companion/csplocalpackage/produced_issuance_node.h"

#include <mutex>
#include <optional>
#include <utility>

#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {

namespace cci = cspconnectioninfo;

base::Result<cci::VerifiedProducerTrust> LocalPackage::reuseActiveProducerNode(
    const cci::VerifiedRegistryBootstrapTrust& bootstrap,
    const cci::VerifiedProducerTrust& producer, const cci::VerifiedSecurityNodeTrust& node) {
  if (!authority_ || !issuance_) return base::Fail(ErrPendingNodeAuthorityUnavailable);
  const cspregistrytrust::PreparedProducerTrust prepared(producer);
  if (auto installed = trustStore_.InstallPreparedProducer(prepared); !installed)
    return base::Fail(installed.error());
  std::optional<cci::VerifiedProducerTrust> out;
  base::Error err =
      trustStore_.WithCurrentPreparedProducer(prepared, [&](base::WallTime) -> base::Error {
        std::lock_guard lock(*authority_);
        auto active = issuance_->hasActiveIssuanceLocked();
        if (!active) return active.error();
        if (!*active) {
          out = producer;
          return base::Error();
        }
        auto loaded = issuance_->load();
        if (!loaded || !loaded->exists) return ErrPendingNodeRecordUnavailable;
        auto sample = issuance_->sample();
        if (!sample) return sample.error();
        auto rebound =
            reboundActiveProducerNode(loaded->record, *sample, bootstrap, producer, node);
        if (!rebound) return rebound.error();
        out = std::move(*rebound);
        return base::Error();
      });
  if (err) return base::Fail(err);
  if (!out) return base::Fail(ErrPendingNodeAuthorityUnavailable);
  return std::move(*out);
}

}  // namespace csplocalpackage
