// Customer runtime documents of the account service, minted as an honest
// account service would: registered reservations and leases (20 claims) and
// their installation variant (18 claims). The claims come back as
// JSONObjectText, so a test can change, drop, null or add members before
// signing them with SignRuntimeDocument.
//
//   auto authority = RuntimeAuthority(trust, "https://account.example.test", t0);
//   auto claims = RuntimeClaims(authority.Issuer, "telvora.session-reservation.v1",
//                               t0, 120, 0, digests);
//   std::string token = SignRuntimeDocument(trust, authority,
//                                           "telvora-runtime-reservation+jwt", claims);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/cspidentity/account_authority.h"
#include "testkit/trust_factory.h"

namespace testkit {

// The lease identity of minted documents.
inline constexpr std::string_view kRuntimeLeaseID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The principal issuer of minted registered documents.
inline constexpr std::string_view kRuntimePrincipalIssuer = "https://login.example.test";

// The authority "runtime-authority" of `issuer` for role "qs-companion" and
// purpose "account_runtime_lease", valid from a day before t0S (seconds) to a
// year after.
cspidentity::AccountAuthorityEntry RuntimeAuthority(TrustFactory& trust, std::string_view issuer,
                                                    std::uint64_t t0S);

struct RuntimeDigests {
  std::array<std::uint8_t, 32> ControllerKeySHA256{};
  std::array<std::uint8_t, 32> TargetKeySHA256{};
  std::array<std::uint8_t, 32> RegistryScopeSHA256{};
  std::array<std::uint8_t, 32> SessionBindingSHA256{};
};

// The 20 claims of a registered document for `digests`: iat = nbf = iatS,
// exp = iatS + lifetimeS, lease kRuntimeLeaseID generation 1, policy revision
// 1, the principal TrustFactory::Subject() of kRuntimePrincipalIssuer in its
// private context, user epoch 1, company epoch 0, rights 2500 kbps with file
// transfer and agent use.
TrustFactory::JSONObjectText RuntimeClaims(std::string_view issuer, std::string_view audience,
                                           std::uint64_t iatS, std::uint64_t lifetimeS,
                                           std::uint64_t sequence, const RuntimeDigests& digests);

struct InstallationRuntimeDigests {
  std::array<std::uint8_t, 32> InstallationKeySHA256{};
  std::array<std::uint8_t, 32> ControllerKeySHA256{};
  std::array<std::uint8_t, 32> TargetKeySHA256{};
  std::array<std::uint8_t, 32> RegistryScopeSHA256{};
  std::array<std::uint8_t, 32> SessionBindingSHA256{};
  std::array<std::uint8_t, 32> StartNonce{};
};

// The 18 claims of an installation document, with the same times, lease
// identity, revision and rights as RuntimeClaims.
TrustFactory::JSONObjectText InstallationRuntimeClaims(std::string_view issuer,
                                                       std::string_view audience,
                                                       std::uint64_t iatS, std::uint64_t lifetimeS,
                                                       std::uint64_t sequence,
                                                       const InstallationRuntimeDigests& digests);

// The compact document of `typ` with `claims`, signed by "runtime-authority"
// under `authority`'s key id.
std::string SignRuntimeDocument(TrustFactory& trust,
                                const cspidentity::AccountAuthorityEntry& authority,
                                std::string_view typ, const TrustFactory::JSONObjectText& claims);

}  // namespace testkit
