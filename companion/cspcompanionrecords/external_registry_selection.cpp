#include "companion/cspcompanionrecords/external_registry_selection.h"

#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspconnectioninfo/registry_selection.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace cspcompanionrecords {
namespace {

// The embedded profile verified now, under the build's own channel: a
// production build carries "production", and a fixed "test" would refuse
// every selection there.
base::Result<cspconnectioninfo::VerifiedArtifactProfile> verifiedEmbeddedProfile() {
  const cspproducttrust::EmbeddedProductValues& values = embeddedProductValues();
  return cspproducttrust::VerifyEmbedded(values.Profile, values.BuildID, values.Channel,
                                         kEmbeddedProductRole);
}

}  // namespace

base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> VerifyExternalRegistrySelectionAt(
    base::ByteView selection, base::WallTime at) {
  auto profile = verifiedEmbeddedProfile();
  if (!profile) return std::unexpected(ErrSelectedRegistryAuthority);
  auto trust =
      cspconnectioninfo::VerifyPublicRegistrySelectionAt(profile->Encoded(), selection, at);
  if (!trust) return std::unexpected(ErrSelectedRegistryAuthority);
  return std::move(*trust);
}

base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> NewExternalRegistryTimeClient(
    base::ByteView selection, base::WallTime local) {
  auto profile = verifiedEmbeddedProfile();
  if (!profile) return std::unexpected(ErrSelectedRegistryTimeBootstrap);
  auto bootstrap = cspconnectioninfo::VerifyPublicRegistrySelectionTimeBootstrapAt(
      profile->Encoded(), selection, local);
  if (!bootstrap) return std::unexpected(ErrSelectedRegistryTimeBootstrap);
  return cspregistryv2::NewPublicTimeClientFromBootstrap(*bootstrap);
}

}  // namespace cspcompanionrecords
