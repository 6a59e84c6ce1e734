#include "companion/cspcustomeraccess/claim_rules.h"

#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace cspcustomeraccess {
namespace {

struct rightsJSON {
  std::uint64_t Bitrate = 0;
  bool Files = false, Agent = false;
  static constexpr auto JSONFields() {
    using C = rightsJSON;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&C::Bitrate>("max_streaming_bitrate_kbps"),
                                JSONMember<&C::Files>("file_transfer_allowed"),
                                JSONMember<&C::Agent>("agent_api_allowed"));
  }
};

}  // namespace

std::optional<boundsMillis> readBoundsMillis(const TimeBounds& bounds) {
  if (!bounds) return std::nullopt;
  auto b = bounds();
  if (!b) return std::nullopt;
  auto lowerMS = b->lower.UnixMillis();
  auto upperMS = b->upper.UnixMillis();
  if (!lowerMS || !upperMS || *lowerMS < 0 || *upperMS < *lowerMS) return std::nullopt;
  return boundsMillis{*lowerMS, *upperMS};
}

std::optional<base::Bytes> verifiedClaimsPayload(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view token,
    std::string_view typ, std::string_view aud, const boundsMillis& at) {
  auto document = cspidentity::VerifyAccountDocument(policy, token, typ, aud,
                                                     static_cast<std::uint64_t>(at.upper));
  if (!document || document->RequireCurrentAt(static_cast<std::uint64_t>(at.lower)))
    return std::nullopt;
  return document->Payload();
}

std::optional<rightsClaims> decodeRights(std::string_view text) {
  rightsJSON rights;
  if (cspwire::RequireJSONObjectFields(
          text, kMaxRightsBytes,
          {"max_streaming_bitrate_kbps", "file_transfer_allowed", "agent_api_allowed"}) ||
      cspwire::DecodeJSONObject(text, kMaxRightsBytes, rights) || rights.Bitrate == 0 ||
      rights.Bitrate > kMaxUnsigned63)
    return std::nullopt;
  return rightsClaims{rights.Bitrate, rights.Files, rights.Agent};
}

bool leaseCountersValid(std::uint64_t version, std::string_view leaseID, std::uint64_t generation,
                        std::uint64_t sequence, bool reservation, std::uint64_t policyRevision,
                        std::uint64_t issuedAt, std::uint64_t notBefore, std::uint64_t expires,
                        std::uint64_t maxLifetimeS) {
  return version == 1 && cspwire::CanonicalUUID(leaseID) && generation != 0 &&
         generation <= kMaxUnsigned63 && sequence <= kMaxUnsigned63 &&
         (reservation ? sequence == 0 : sequence != 0) && policyRevision != 0 &&
         policyRevision <= kMaxUnsigned63 && issuedAt == notBefore && expires > issuedAt &&
         expires - issuedAt <= maxLifetimeS;
}

std::optional<base::Duration> proofLifetime(std::uint64_t expires, std::int64_t upperMS,
                                            std::uint64_t maxLifetimeS, base::Duration anchor) {
  const std::int64_t lifetimeMS = static_cast<std::int64_t>(expires) * 1000 - upperMS;
  if (lifetimeMS <= 0 || lifetimeMS > static_cast<std::int64_t>(maxLifetimeS) * 1000)
    return std::nullopt;
  const base::Duration lifetime = std::chrono::milliseconds(lifetimeMS);
  std::int64_t end = 0;
  if (__builtin_add_overflow(anchor.count(), lifetime.count(), &end)) return std::nullopt;
  return lifetime;
}

}  // namespace cspcustomeraccess
