#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace csplocalpackage {

namespace {

bool counts(base::WallTime t) {
  if (t.IsZero()) return false;
  auto ms = t.UnixMillis();
  return ms && *ms >= 0;
}

// Wipes the key list on every way out.
struct keysWiped {
  std::vector<base::Bytes>& keys;
  ~keysWiped() { cspcompanionrecords::clearProductKeys(keys); }
};

}  // namespace

base::Result<cspproductadmission::Admission> productRelayAdmission(
    base::WallTime now, const cspproductrelease::Verified& release) {
  const auto& values = cspcompanionrecords::embeddedProductValues();
  auto profile = cspproducttrust::VerifyEmbedded(values.Profile, values.BuildID, values.Channel,
                                                 kProductRelayRole);
  if (!profile) return base::Fail(profile.error());
  return producerManufacturerAdmission(profile->Encoded(), now, release);
}

base::Result<cspproductadmission::Admission> producerManufacturerAdmission(
    base::ByteView profile, base::WallTime now, const cspproductrelease::Verified& release) {
  if (release.Product() != kProductRelayRole || !counts(now))
    return base::Fail(ErrManufacturerAdmissionUnavailable);
  auto parsed = cspconnectioninfo::ParseArtifactTrustProfile(profile);
  if (!parsed || parsed->ProductRole() != kProductRelayRole)
    return base::Fail(ErrManufacturerAdmissionUnavailable);

  // A verified release always carries a 32-byte manifest digest, so it is
  // passed as it is.
  const auto digest = release.ArtifactManifestSHA256();
  base::Bytes statement = release.EnvelopeBytes().value_or(base::Bytes());
  auto verified =
      cspcompanionrecords::verifyProducerPackageRelease(*parsed, statement, now, digest);
  base::Wipe(statement);
  if (!verified) return base::Fail(verified.error());
  keysWiped wipe{verified->Keys};

  if (verified->Release.Product().empty() || verified->Release.Release() == 0 ||
      verified->Keys.empty())
    return base::Fail(cspproductadmission::ErrAdmissionUnavailable);
  for (const base::Bytes& key : verified->Keys)
    if (key.size() != 32) return base::Fail(cspproductadmission::ErrManufacturerRoot);
  return cspproductadmission::New(verified->Release, verified->Keys);
}

}  // namespace csplocalpackage
