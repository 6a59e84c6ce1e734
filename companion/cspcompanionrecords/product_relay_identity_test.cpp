#include "companion/cspcompanionrecords/product_relay_identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords {
namespace {

constexpr std::uint64_t kRegisteredMS = 1700000000000;

struct Identities {
  testkit::TrustFactory trust;
  cspidentity::Binding companion() {
    return trust.Identity("companion", "companion", "test.realm", 123456789, "Desk", 1,
                          kRegisteredMS);
  }
  cspidentity::Binding agent() {
    return trust.Identity("agent", "agent", "test.realm", 987654321, "Helper", 1, kRegisteredMS);
  }
};

TEST(RequireProductRelayIdentity, EqualInEveryField) {
  Identities ids;
  const cspidentity::Binding want = ids.companion();
  EXPECT_FALSE(requireProductRelayIdentity(ids.companion(), want));

  const std::pair<const char*, std::function<void(cspidentity::Binding&)>> changes[] = {
      {"domain", [](auto& b) { b.Domain += "x"; }},
      {"realm",
       [&](auto& b) {
         b.Realm =
             ids.trust.Identity("c", "companion", "other.realm", 123456789, "D", 1, kRegisteredMS)
                 .Realm;
       }},
      {"kind", [](auto& b) { b.Kind = "agent"; }},
      {"public id", [&](auto& b) { b.PublicID = ids.agent().PublicID; }},
      {"display name", [](auto& b) { b.DisplayName = "Other desk"; }},
      {"identity key", [](auto& b) { b.IdentityKey.mutable_bytes()[31] ^= 1; }},
      {"fingerprint", [](auto& b) { b.Fingerprint.mutable_bytes()[0] ^= 1; }},
      {"generation", [](auto& b) { b.Generation = 2; }},
      {"registered at", [](auto& b) { b.RegisteredAtMS += 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    cspidentity::Binding got = ids.companion();
    change(got);
    EXPECT_ERROR(requireProductRelayIdentity(got, want), ErrProductRelayIdentityUnavailable);
  }
}

TEST(CheckPostJoinEndpointIdentities, CompanionToAgentOfOneRealm) {
  Identities ids;
  const std::pair<const char*, std::function<void(cspidentity::Binding&, cspidentity::Binding&)>>
      cases[] = {
          {"target of kind companion",
           [&](auto&, auto& t) {
             t = ids.trust.Identity("agent", "companion", "test.realm", 987654321, "Helper", 1,
                                    kRegisteredMS);
           }},
          {"requester of kind agent",
           [&](auto& r, auto&) {
             r = ids.trust.Identity("companion", "agent", "test.realm", 123456789, "Desk", 1,
                                    kRegisteredMS);
           }},
          {"another realm",
           [&](auto&, auto& t) {
             t = ids.trust.Identity("agent", "agent", "other.realm", 987654321, "Helper", 1,
                                    kRegisteredMS);
           }},
          {"invalid requester", [](auto& r, auto&) { r.Generation = 0; }},
          {"invalid target", [](auto&, auto& t) { t.Fingerprint.mutable_bytes()[0] ^= 1; }},
      };
  for (auto route :
       {PostJoinEndpointRoute::kPrimaryLogin, PostJoinEndpointRoute::kStatus2NormalRetry}) {
    const base::Error& rejected = route == PostJoinEndpointRoute::kPrimaryLogin
                                      ? ErrPostJoinRelayIdentityRejected
                                      : ErrPostJoinRetryIdentityRejected;
    EXPECT_FALSE(checkPostJoinEndpointIdentities(ids.companion(), ids.agent(), route));
    for (const auto& [name, change] : cases) {
      SCOPED_TRACE(name);
      cspidentity::Binding requester = ids.companion();
      cspidentity::Binding target = ids.agent();
      change(requester, target);
      EXPECT_ERROR(checkPostJoinEndpointIdentities(requester, target, route), rejected);
    }
  }
}

}  // namespace
}  // namespace cspcompanionrecords
