#include "testkit/trust_factory_runtime.h"

#include "base/encoding.h"

namespace testkit {
namespace {

using JSON = TrustFactory::JSONObjectText;

std::string B64(const std::array<std::uint8_t, 32>& b) {
  return JSON::Quote(base::EncodeBase64url(b));
}

void SetCommon(JSON& c, std::string_view issuer, std::string_view audience, std::uint64_t iatS,
               std::uint64_t lifetimeS) {
  c.Set("version", "1").SetString("iss", issuer).SetString("aud", audience);
  c.Set("iat", std::to_string(iatS)).Set("nbf", std::to_string(iatS));
  c.Set("exp", std::to_string(iatS + lifetimeS));
  c.SetString("lease_id", kRuntimeLeaseID).Set("generation", "1");
}

std::string Rights() {
  return JSON()
      .Set("max_streaming_bitrate_kbps", "2500")
      .Set("file_transfer_allowed", "true")
      .Set("agent_api_allowed", "true")
      .Text();
}

}  // namespace

cspidentity::AccountAuthorityEntry RuntimeAuthority(TrustFactory& trust, std::string_view issuer,
                                                    std::uint64_t t0S) {
  constexpr std::uint64_t kDayMS = 86400000;
  return trust.AccountAuthority("runtime-authority", issuer, t0S * 1000 - kDayMS,
                                t0S * 1000 + 365 * kDayMS, {"qs-companion"},
                                {"account_runtime_lease"});
}

JSON RuntimeClaims(std::string_view issuer, std::string_view audience, std::uint64_t iatS,
                   std::uint64_t lifetimeS, std::uint64_t sequence, const RuntimeDigests& d) {
  JSON c;
  SetCommon(c, issuer, audience, iatS, lifetimeS);
  c.Set("sequence", std::to_string(sequence));
  c.SetString("principal_issuer", kRuntimePrincipalIssuer);
  c.SetString("sub", TrustFactory::Subject());
  c.Set("context",
        JSON().SetString("kind", "private").SetString("id", TrustFactory::Subject()).Text());
  c.Set("controller_key_sha256", B64(d.ControllerKeySHA256));
  c.Set("target_key_sha256", B64(d.TargetKeySHA256));
  c.Set("registry_scope_sha256", B64(d.RegistryScopeSHA256));
  c.Set("session_binding_sha256", B64(d.SessionBindingSHA256));
  c.Set("policy_revision", "1").Set("user_epoch", "1").Set("company_epoch", "0");
  c.Set("rights", Rights());
  return c;
}

JSON InstallationRuntimeClaims(std::string_view issuer, std::string_view audience,
                               std::uint64_t iatS, std::uint64_t lifetimeS, std::uint64_t sequence,
                               const InstallationRuntimeDigests& d) {
  JSON c;
  SetCommon(c, issuer, audience, iatS, lifetimeS);
  c.SetString("principal_kind", "installation");
  c.Set("sequence", std::to_string(sequence)).Set("policy_revision", "1");
  c.Set("installation_key_sha256", B64(d.InstallationKeySHA256));
  c.Set("controller_key_sha256", B64(d.ControllerKeySHA256));
  c.Set("target_key_sha256", B64(d.TargetKeySHA256));
  c.Set("registry_scope_sha256", B64(d.RegistryScopeSHA256));
  c.Set("session_binding_sha256", B64(d.SessionBindingSHA256));
  c.Set("start_nonce", B64(d.StartNonce));
  c.Set("rights", Rights());
  return c;
}

std::string SignRuntimeDocument(TrustFactory& trust,
                                const cspidentity::AccountAuthorityEntry& authority,
                                std::string_view typ, const JSON& claims) {
  return trust.AccountJWS("runtime-authority", TrustFactory::AccountHeader(authority, typ),
                          claims.Text());
}

}  // namespace testkit
