#include "companion/csplocalpackage/presentation_verifier.h"

#include <algorithm>
#include <array>

#include "base/ct.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {
namespace {

constexpr std::size_t kIdentityKeyBytes = 32;

bool usableAgent(const cspidentity::Binding& agent, const cspidentity::Realm& realm) {
  return !agent.Validate() && agent.IdentityKey.view().size() == kIdentityKeyBytes &&
         agent.Realm.text() == realm.text();
}

std::optional<base::Bytes> reencoded(const std::optional<rasterimage::Image>& image,
                                     const presentationPNGEncoder& encode) {
  if (!image || !encode) return std::nullopt;
  auto png = encode(*image);
  if (!png || png->empty() || png->size() > csplocalaccess::kMaxCardImageBytes) return std::nullopt;
  return *std::move(png);
}

}  // namespace

std::optional<csplocalaccess::PresentationCard> localPresentationCard(
    const cspconnectioninfo::VerifiedAccountPresentation& presentation,
    const presentationPNGEncoder& encode) {
  auto [card, supported] = presentation.Card();
  if (!supported) return std::nullopt;
  csplocalaccess::PresentationCard out;
  out.IssuedAt = presentation.IssuedAt();
  out.ValidUntil = presentation.ValidUntil();
  out.AvatarPNG = reencoded(card.Avatar, encode);
  out.CompanyLogoPNG = reencoded(card.CompanyLogo, encode);
  out.Name = card.Name;
  out.Company = card.CompanyName;
  out.EmailConfirmed = card.EmailConfirmed;
  if (card.IdentityConfirmed) out.IdentityVerifiedAt = card.IdentityVerifiedAt;
  if (card.ShowContact) {
    out.ContactEmail = card.ContactEmail;
    out.Phone = card.Phone;
  }
  if (out.Validate()) return std::nullopt;
  return out;
}

std::optional<csplocalaccess::PresentationCard> verifyPresentationFor(
    const csppresentation::Package& encoded, base::WallTime lower, base::WallTime upper,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
    const cspidentity::Binding& agent) {
  if (!usableAgent(agent, bootstrap.Realm()) || !bootstrap.Sealed()) return std::nullopt;
  auto policy = bootstrap.AccountPolicy();
  if (!policy || !policy->SupportsPresentation()) return std::nullopt;
  std::array<std::uint8_t, 32> holder{};
  std::copy_n(agent.IdentityKey.view().begin(), holder.size(), holder.begin());
  auto verified = cspconnectioninfo::VerifyAccountPresentationAt(*policy, encoded, bootstrap,
                                                                 holder, lower, upper);
  if (!verified) return std::nullopt;
  return localPresentationCard(*verified);
}

cspsessionhosts::joinPresentationVerifier presentationVerifier(
    LocalPackage* pkg,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  if (pkg == nullptr || !connection)
    return [](const cspidentity::Binding&, const csppresentation::Package&) {
      return std::optional<csplocalaccess::PresentationCard>();
    };
  // Both trusts are fixed once the connection was prepared.
  return [pkg, bootstrap = connection->presentationBootstrap, trust = connection->trust](
             const cspidentity::Binding& agent, const csppresentation::Package& encoded)
             -> std::optional<csplocalaccess::PresentationCard> {
    if (!usableAgent(agent, bootstrap.Realm())) return std::nullopt;
    if (!bootstrap.RegistryScope().Equal(trust.RegistryScope())) return std::nullopt;
    const auto ours = bootstrap.ArtifactUpdateSHA256(), theirs = trust.ArtifactUpdateSHA256();
    if (!base::crypto::ConstantTimeEqual(ours, theirs)) return std::nullopt;
    if (!pkg->registryTime()) return std::nullopt;
    auto bounds = pkg->registryTime()->presentationBounds();
    if (!bounds) return std::nullopt;
    return verifyPresentationFor(encoded, bounds->lower, bounds->upper, bootstrap, agent);
  };
}

}  // namespace csplocalpackage
