#include "testkit/cmd/qs-companion-driver/driver_consent.h"

#include <chrono>

#include "companion/cspsupervisor/consent_records.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"
#include "testkit/fake_product_runtime.h"

namespace qsdriver {

base::Error MakeLANConsent(cspcompanionrecords::MaintenanceInstant at,
                           cspsupervisor::ConsentRequest& consent, std::string& grantDigest) {
  using namespace std::chrono_literals;
  auto made = testkit::FakeConsentBuilders().NewMaintenanceProductConsent(at, at + 2h);
  if (!made) return made.error();
  auto grant = cspsupervisor::EffectiveGrantDigest(made->CanonicalGrant);
  if (!grant) return grant.error();
  consent = std::move(*made);
  grantDigest = Hex(*grant);
  return {};
}

}  // namespace qsdriver
