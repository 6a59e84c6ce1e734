// Target routes: through which security relay a target (the companion, or a
// phone acting as one) can be reached. The target signs its route with its
// own identity key and publishes it at the registry; anyone may look up the
// route of a public identity, and the owner looks up its own route with a
// signed self-lookup to learn the revision its next publication replaces.
//
//   auto current = LookupOwnedTargetRoute(*client, ctx, "production", key, binding);
//   std::uint64_t expected = 0;
//   if (current) expected = current->Revision;
//   else if (!base::Is(current.error(), ErrTargetRouteAbsent)) return current.error();
//   auto [body, signature] = *SignPreparedTargetRoute(audience, "production", expected,
//                                                     nowMS, key, binding, relay);
//   auto prepared = PrepareTargetRoutePublication(*client, body, signature);
//   auto published = ExecuteTargetRoutePublication(*client, ctx, *prepared);
//
// Publication signature: plain Ed25519 by the route owner's identity key over
// "QS target route publication v1" ‖ 0x00 ‖ body bytes exactly as carried;
// the signing input is wiped after use. Revisions only move forward: a
// publication names the revision it replaces (0 for none) and its route has
// exactly the next one.
//
// The route-absent error ErrTargetRouteAbsent is one shared value, returned
// when the registry answers a lookup "unavailable" and recognised by identity
// (base::Is), also through wrappers. ErrTargetRouteResultUnavailable has the
// same text but is a different value: an answer that did not check out.
//
// Every function is safe to call from any task; none keeps state between
// calls. Failures carry one fixed text per check; errors of the exchange, the
// trust bundle, the encoder and the identity operations pass unchanged where
// said. Every failing function returns no value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/mobile_route_metadata.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kTargetRouteDomain = "QS prepared target route v1";
inline constexpr std::string_view kTargetRoutePublicationDomain = "QS target route publication v1";
inline constexpr std::string_view kTargetRouteLookupDomain = "QS target route lookup v1";
inline constexpr std::string_view kTargetKindCompanion = "companion";
inline constexpr std::string_view kTargetKindMobile = "mobile";
inline constexpr std::size_t kMaxRouteNodeStatementBytes = 4096;
inline constexpr std::size_t kMaxPlainPublicationBytes = 4096;
inline constexpr std::size_t kMaxPublicationBytes = 21940;
inline constexpr std::uint64_t kMaxRouteRevision = 9223372036854775807ull;  // 2^63 - 1
inline constexpr std::uint64_t kMaxExpectedRouteRevision = kMaxRouteRevision - 1;

inline const base::FixedError ErrTargetRouteRejected{"Registry target route rejected"};
inline const base::FixedError ErrMobileTargetMetadata{"Registry Mobile target metadata rejected"};
inline const base::FixedError ErrTargetRouteOwnership{"target route ownership rejected"};
inline const base::FixedError ErrTargetRouteBuild{"target route rejected"};
inline const base::FixedError ErrTargetRoutePublication{"target route publication rejected"};
inline const base::FixedError ErrTargetRoutePublicationMetadata{
    "target route publication metadata rejected"};
inline const base::FixedError ErrTargetRouteSignature{"target route signature rejected"};
inline const base::FixedError ErrTargetRouteLookup{"target route lookup rejected"};
inline const base::FixedError ErrTargetRouteOwnerLookup{"target route owner lookup rejected"};
inline const base::FixedError ErrTargetRoutePublicationUnavailable{
    "target route publication unavailable"};
inline const base::FixedError ErrTargetRouteLookupUnavailable{"target route lookup unavailable"};
// The registry holds no route for the lookup; tested for by identity.
inline const base::FixedError ErrTargetRouteAbsent{"target route unavailable"};
// An answer that did not check out; not the route-absent error.
inline const base::FixedError ErrTargetRouteResultUnavailable{"target route unavailable"};
inline const base::FixedError ErrTargetRouteVariant{"target route variant rejected"};
inline const base::FixedError ErrTargetRouteOwnerUnavailable{"target route owner unavailable"};
inline const base::FixedError ErrTargetRouteOwnerMetadata{"target route owner metadata rejected"};
inline const base::FixedError ErrMobileOwnerRoute{"Mobile owner route rejected"};

// The published route; also the result of a lookup or publication.
struct TargetRoute {
  std::string Domain;                                     // kTargetRouteDomain
  cspidentity::Binding Target;                            // the owner: "companion" or "mobile"
  std::string Channel;                                    // "production" or "test"
  cspconnectioninfo::FixedServiceEndpoint SecurityRelay;  // a relay endpoint of the channel
  cspconnectioninfo::OptionalMediaRelay MediaRelay;       // "unavailable", no address
  std::uint64_t Revision = 0;                             // 1 to 2^63 - 1
  std::uint64_t PreparedAtMS = 0;                         // when the owner signed, 1 to 2^63 - 1
  base::NullableBytes SecurityNodeStatement;  // at most 4096 bytes, with a node key digest only
  std::optional<MobileRouteMetadata> MobileAdmission;  // phone targets only

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using R = TargetRoute;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Target>(2), Field<&R::Channel>(3),
                               Field<&R::SecurityRelay>(4), Field<&R::MediaRelay>(5),
                               Field<&R::Revision>(6), Field<&R::PreparedAtMS>(7),
                               Field<&R::SecurityNodeStatement>(8, kOmitEmpty),
                               Field<&R::MobileAdmission>(9, kOmitEmpty));
  }

  // In order: ErrTargetRouteRejected (label, target binding and kind,
  // revision and prepared-at range, channel, media relay, relay endpoint for
  // the channel and the relay service, statement size, a statement without
  // the relay's node key digest); then, with metadata, its check with an
  // empty audience (any failure ErrMobileTargetMetadata).
  base::Error Validate() const;

  // ErrMobileRouteMetadata unless metadata is present, the target is a
  // phone and both fields have 1 to 8192 bytes; then the binding check
  // (mobile_route_metadata.h) with `expectedAudience`.
  base::Error validateMobileMetadata(std::string_view expectedAudience) const;
};

// The signed part of a publication.
struct targetRoutePublicationBody {
  std::string Domain;                  // kTargetRoutePublicationDomain
  std::string Audience;                // the registry audience
  TargetRoute Route;                   // the new route
  std::uint64_t ExpectedRevision = 0;  // the one replaced; Route.Revision is one more

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = targetRoutePublicationBody;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Audience>(2), Field<&B::Route>(3),
                               Field<&B::ExpectedRevision>(4));
  }
};

// The payload of "target_route_publish" and "mobile_target_route_publish".
struct SignedTargetRoutePublication {
  base::NullableBytes Body;       // the canonical body, exactly as signed
  base::NullableBytes Signature;  // 64 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = SignedTargetRoutePublication;
    return cspwire::CborRecord(Field<&S::Body>(1), Field<&S::Signature>(2));
  }
};

// The payload of "target_route_lookup" and "mobile_target_route_lookup".
struct TargetRouteLookup {
  std::string Domain;  // kTargetRouteLookupDomain
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID;
  std::string Channel;
  std::optional<SignedLookup> Owner;  // an owner's signed self-lookup

  static constexpr auto CborFields() {
    using cspwire::Field;
    using L = TargetRouteLookup;
    return cspwire::CborRecord(Field<&L::Domain>(1), Field<&L::Realm>(2), Field<&L::PublicID>(3),
                               Field<&L::Channel>(4), Field<&L::Owner>(5, cspwire::kOmitEmpty));
  }

  // ErrTargetRouteLookup (label, realm, public ID, channel); with an owner,
  // ErrTargetRouteOwnerLookup unless it is a self-lookup of this realm and
  // public ID by a "companion" or "mobile" that verifies against its own
  // challenge's audience.
  base::Error Validate() const;
};

struct PreparedTargetRoutePublication {
  std::shared_ptr<preparedRequest> request;
};

struct PreparedTargetRouteLookup {
  std::shared_ptr<preparedRequest> request;
  TargetRouteLookup lookup;
};

// Prepared requests print only a fixed text: "prepared target route
// publication [redacted]", "prepared target route lookup [redacted]".
void PrintTo(const PreparedTargetRoutePublication& prepared, std::ostream* os);
void PrintTo(const PreparedTargetRouteLookup& prepared, std::ostream* os);

struct SignedTargetRoute {
  base::Bytes body;
  std::array<std::uint8_t, 64> signature{};
};

// Signs a new route of `target` through `securityRelay`: the revision after
// `expectedRevision`, prepared at `preparedAtMS`, no statement and no
// metadata. Errors: ErrTargetRouteOwnership (audience not a realm, expected
// revision above 2^63 - 2, a key that is not 64 bytes or whose public half is
// not the target's identity key), ErrTargetRouteBuild (the route fails its
// check), an encoder error unchanged.
base::Result<SignedTargetRoute> SignPreparedTargetRoute(
    std::string_view audience, std::string_view channel, std::uint64_t expectedRevision,
    std::uint64_t preparedAtMS, base::ByteView signingKey, const cspidentity::Binding& target,
    const cspconnectioninfo::FixedServiceEndpoint& securityRelay);

// The checked body of an encoded publication for `audience`:
// ErrTargetRoutePublication (audience, 1 to 21940 bytes, exact decodings,
// signature size, label, audience, the route's check, revision rules, a
// statement), ErrTargetRoutePublicationMetadata (metadata failing its check
// with `audience`, or a plain publication over 4096 bytes),
// ErrTargetRouteSignature.
base::Result<targetRoutePublicationBody> decodeTargetRoutePublication(base::ByteView encoded,
                                                                      std::string_view audience);

// The lookup a request carries, checked: exact decoding, Validate, and an
// owner lookup verified with the request's audience. Every failure:
// ErrTargetRouteLookup.
base::Result<TargetRouteLookup> decodeTargetRouteLookup(const ServiceRequest& request);

// Prepares a publication for "target_route_publish" (the public form) or
// `operation`: the current bundle at the client's wall time (its error
// unchanged), the encoded publication decoded against the bundle's audience;
// ErrTargetRoutePublicationUnavailable when that fails, the route's metadata
// does not fit the operation, or the wall time is before the route's
// PreparedAtMS; the preparation's error unchanged.
base::Result<PreparedTargetRoutePublication> PrepareTargetRoutePublication(
    const Client& client, base::ByteView body, base::ByteView signature);
base::Result<PreparedTargetRoutePublication> prepareTargetRoutePublication(
    const Client& client, base::ByteView body, base::ByteView signature,
    std::string_view operation);

// One execution. ErrTargetRoutePublicationUnavailable for a missing or
// foreign request; the decoder's and the exchange's errors unchanged;
// ErrTargetRoutePublication unless the answer is "ok" with exactly the
// published route's encoding.
base::Result<TargetRoute> ExecuteTargetRoutePublication(
    const Client& client, const base::Context& ctx, const PreparedTargetRoutePublication& prepared);

// A lookup without owner. ErrTargetRouteLookupUnavailable when it fails its
// check; encoder and preparation errors unchanged.
base::Result<PreparedTargetRouteLookup> PrepareTargetRouteLookup(const Client& client,
                                                                 const cspidentity::Realm& realm,
                                                                 cspidentity::PublicID publicID,
                                                                 std::string_view channel);
base::Result<PreparedTargetRouteLookup> PrepareMobileTargetRouteLookup(
    const Client& client, const cspidentity::Realm& realm, cspidentity::PublicID publicID,
    std::string_view channel);

// One execution. ErrTargetRouteLookupUnavailable when the request no longer
// carries exactly the lookup; the exchange's error unchanged;
// ErrTargetRouteAbsent for "unavailable"; ErrTargetRouteResultUnavailable
// for a route that does not check out, names another realm, public ID or
// channel, or was prepared after the answer was issued;
// ErrTargetRouteVariant when the route carries metadata and the operation is
// not the Mobile one, or the other way round.
base::Result<TargetRoute> ExecuteTargetRouteLookup(const Client& client, const base::Context& ctx,
                                                   const PreparedTargetRouteLookup& prepared);

// How far an owned lookup got; the codes are the stage codes under which a
// phone target's preparation reports it.
enum class ownedRouteLookupStage : std::uint8_t {
  kChallengePrepare = 10,
  kChallengeExchange = 11,
  kProof = 12,
  kLookupPrepare = 13,
  kRouteExchange = 14,
  kMetadata = 15,
};
// "owner_challenge_prepare", "owner_challenge_exchange", "owner_proof",
// "owner_lookup_prepare", "owner_route_exchange", "owner_metadata".
std::string_view ownedRouteLookupStageWord(ownedRouteLookupStage stage);

// The owner's own route: an owned "lookup" challenge, a signed self-lookup,
// then the route lookup carrying it; each exchange tried at most twice (a
// second try only after a failed first). ErrTargetRouteOwnerUnavailable for
// bad inputs or a lookup failing its check; the identity operations' and the
// lookup's errors (ErrTargetRouteAbsent included) unchanged;
// ErrTargetRouteOwnerMetadata when the route names another target or
// carries a statement. `reached`, when given, receives the stage at which
// the call ended. With "mobile_target_route_lookup" every failure leaves
// through mobileOwnedRouteLookupFailure with that stage.
base::Result<TargetRoute> LookupOwnedTargetRoute(const Client& client, const base::Context& ctx,
                                                 std::string_view channel,
                                                 base::ByteView signingKey,
                                                 const cspidentity::Binding& owner);
base::Result<TargetRoute> lookupOwnedTargetRoute(const Client& client, const base::Context& ctx,
                                                 std::string_view channel,
                                                 base::ByteView signingKey,
                                                 const cspidentity::Binding& owner,
                                                 std::string_view operation,
                                                 ownedRouteLookupStage* reached = nullptr);

// The same for a phone target ("mobile_target_route_lookup"):
// ErrMobileOwnerRoute for an owner that is not a "mobile"; every failure of
// the owned lookup leaves through mobileOwnedRouteLookupFailure with the
// stage it reached.
base::Result<TargetRoute> LookupOwnedMobileTargetRoute(const Client& client,
                                                       const base::Context& ctx,
                                                       std::string_view channel,
                                                       base::ByteView signingKey,
                                                       const cspidentity::Binding& owner);

// How a phone target's owned lookup reports a failure at `stage`: wrapped in
// the Mobile target preparation's staged error (mobile_target_preparation.h),
// which keeps `cause` reachable.
base::Error mobileOwnedRouteLookupFailure(ownedRouteLookupStage stage, base::Error cause);

}  // namespace cspregistryv2
