#include "companion/cspconnectioninfo/historical_grant.h"

#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspidentity/account_document.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

constexpr std::size_t kMaxHistoricalGrantBytes = 8192;

base::Error Check(const cspidentity::AccountVerificationPolicy& policy, std::string_view grant,
                  std::uint64_t atMS, const GrantBootstrap& bootstrap,
                  const HistoricalController& controller) {
  const base::Error rejected = cspidentity::ErrAccountAuthority;
  if (grant.empty() || grant.size() > kMaxHistoricalGrantBytes || atMS == 0 ||
      atMS > cspwire::kMaxProtocolTime || allZero(controller.HolderPublicKey))
    return rejected;
  const base::WallTime at = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(atMS));
  if (bootstrap.RequireCurrentAt(at)) return rejected;
  auto document = cspidentity::VerifyAccountDocument(policy, grant, kServiceGrantType,
                                                     bootstrap.RootAudience(), atMS);
  if (!document) return rejected;
  auto payload = document->Payload();
  if (!payload || serviceGrantFields(*payload)) return rejected;
  accountServiceGrantClaims claims;
  if (cspwire::DecodeJSONObject(*payload, kMaxHistoricalGrantBytes, claims)) return rejected;
  auto proof = grantBytes32(claims.ProofSHA256);
  if (!proof) return rejected;

  AccountServiceAdmissionBinding binding{controller.HolderPublicKey, *proof, controller.ProductRole,
                                         std::string(kOperationRendezvousController)};
  auto identity = serviceGrantIdentity(*document, bootstrap, binding);
  if (!identity) return rejected;
  const accountServiceGrantClaims& c = identity->claims;
  if (c.PrincipalIssuer != controller.PrincipalIssuer || c.Subject != controller.Subject ||
      c.InstanceJKT != controller.InstanceJKT || identity->contextKind != controller.ContextKind ||
      identity->contextID != controller.ContextID || c.Scope != controller.TrustScope ||
      c.ExpiresAtS != controller.ValidUntilS ||
      !base64urlOf(c.EndpointPublicKey, controller.HolderPublicKey))
    return rejected;
  return {};
}

}  // namespace

std::pair<bool, base::Error> VerifyHistoricalControllerForDisplay(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view grant,
    std::uint64_t atMS, const GrantBootstrap& bootstrap, const HistoricalController& controller) {
  if (base::Error err = Check(policy, grant, atMS, bootstrap, controller)) return {false, err};
  return {true, {}};
}

std::pair<bool, base::Error> VerifyHistoricalControllerForDisplay(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view grant,
    std::uint64_t atMS, const VerifiedRegistryBootstrapTrust& bootstrap,
    const HistoricalController& controller) {
  return VerifyHistoricalControllerForDisplay(policy, grant, atMS, *GrantBootstrapOf(bootstrap),
                                              controller);
}

}  // namespace cspconnectioninfo
