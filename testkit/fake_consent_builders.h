// The maintenance consent as the product runtime builds it (tests only).
//
//   testkit::FakeConsentBuilders builders;
//   auto consent = builders.NewMaintenanceProductConsent(now, now + 2h);
#pragma once

#include "base/error.h"
#include "companion/cspsessionhosts/product_curl_config.h"

namespace testkit {

// The maintenance consent as the product runtime builds it: both instants
// taken to whole milliseconds, the period more than 5 s and at most 8 h, the
// maintenance capability list, one allowed root.
class FakeConsentBuilders final : public cspsessionhosts::ProductConsentBuilders {
 public:
  base::Result<cspsupervisor::ConsentRequest> NewMaintenanceProductConsent(
      cspcurl::Instant authorizedAt, cspcurl::Instant expiry) const override;

  // The package's own completion (productConsentForCompanion).
  base::Result<CompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& request,
      const cspidentity::Binding& binding) const override;
};

}  // namespace testkit
