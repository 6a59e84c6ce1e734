// The join binding lookup: before the companion trusts the identity a join
// intent claims, it asks the registry in one signed round trip whether that
// binding is the registry's current binding for the public ID.
//
//   request  = {1 Body, 2 Signature}, Body the deterministic CBOR of a
//              JoinBindingLookupRequest, signed by the requester's identity key
//              over kJoinLookupRequestLabel ‖ Body;
//   response = {1 Body, 2 Signature}, signed by the registry key the request
//              names over kJoinLookupResponseLabel ‖ Body, bound to the request
//              by its hash and to the requester by its nonce.
//
// The builders and the request decoder are pure; a JoinLookupResponseVerifier
// (join_lookup_verifier.h) accepts at most one answer per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace cspidentity {

inline constexpr std::string_view kJoinLookupProfile = "link_join_binding_lookup_v1";
inline constexpr std::string_view kPurposeCompanionVerifiesAgentIntent =
    "companion_verifies_agent_intent";
inline constexpr std::string_view kPurposeAgentVerifiesCompanionOffer =
    "agent_verifies_companion_offer";
// Labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kJoinLookupRequestLabel{
    "QS link_join_v1 Registry lookup request\0", 40};
inline constexpr std::string_view kJoinLookupResponseLabel{
    "QS link_join_v1 Registry lookup response\0", 41};

inline constexpr std::size_t kMaxJoinLookupEnvelope = 4096;
inline constexpr std::size_t kMaxJoinLookupBody = 3968;
inline constexpr std::size_t kMaxJoinLookupBinding = 1024;
inline constexpr std::size_t kMaxJoinLookupContext = 8192;
inline constexpr std::uint64_t kMaxJoinLookupLifetimeMS = 30000;
inline constexpr std::chrono::nanoseconds kMaxJoinLookupLifetime = std::chrono::seconds(30);

inline const base::FixedError ErrJoinIntentLookup{"join intent binding lookup rejected"};
inline const base::FixedError ErrJoinIntentSubject{"join intent subject binding rejected"};
inline const base::FixedError ErrJoinLookupSigning{"join binding lookup signing rejected"};
inline const base::FixedError ErrJoinLookupBody{"join binding lookup body rejected"};
inline const base::FixedError ErrJoinLookupEnvelope{"join binding lookup envelope rejected"};
inline const base::FixedError ErrJoinLookupRequest{"join binding lookup request rejected"};
inline const base::FixedError ErrJoinLookupReceiptTime{"join binding lookup receipt time rejected"};
inline const base::FixedError ErrJoinLookupReceiptDeadline{
    "join binding lookup receipt deadline exceeded"};

struct JoinBindingLookupRequest {
  std::uint64_t Version = 0;             // 1
  std::string Profile;                   // kJoinLookupProfile
  std::string Purpose;                   // one of the two purposes
  std::string RegistryAudience;          // validAudience
  base::NullableBytes RegistryKeyID;     // the registry key that must sign the answer
  cspidentity::Realm Realm;              // the realm of both bindings
  base::NullableBytes RequesterBinding;  // deterministic CBOR of the asker's Binding
  base::NullableBytes SubjectBinding;    // deterministic CBOR of the Binding asked about
  base::NullableBytes ContextHash;       // SHA-256 of what caused the lookup (the intent envelope)
  base::NullableBytes Nonce;             // 32 random bytes
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;  // at most 30000 ms after IssuedAtMS

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = JoinBindingLookupRequest;
    return cspwire::CborRecord(
        Field<&R::Version>(1), Field<&R::Profile>(2), Field<&R::Purpose>(3),
        Field<&R::RegistryAudience>(4), Field<&R::RegistryKeyID>(5), Field<&R::Realm>(6),
        Field<&R::RequesterBinding>(7), Field<&R::SubjectBinding>(8), Field<&R::ContextHash>(9),
        Field<&R::Nonce>(10), Field<&R::IssuedAtMS>(11), Field<&R::ExpiresAtMS>(12));
  }
  friend bool operator==(const JoinBindingLookupRequest&,
                         const JoinBindingLookupRequest&) = default;
};

struct JoinBindingLookupResponse {
  std::uint64_t Version = 0;              // 1
  std::string Profile;                    // kJoinLookupProfile
  std::string Purpose;                    // the request's
  std::string RegistryAudience;           // the request's
  base::NullableBytes RegistryKeyID;      // the request's
  base::NullableBytes RequestHash;        // SHA-256 of the whole signed request envelope
  base::NullableBytes RequesterNonce;     // the request's Nonce
  base::NullableBytes SubjectHash;        // SHA-256 of the request's SubjectBinding bytes
  std::uint64_t Status = 0;               // 1 is the only value accepted
  base::NullableBytes SubjectGeneration;  // 8 bytes, big-endian
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = JoinBindingLookupResponse;
    return cspwire::CborRecord(
        Field<&R::Version>(1), Field<&R::Profile>(2), Field<&R::Purpose>(3),
        Field<&R::RegistryAudience>(4), Field<&R::RegistryKeyID>(5), Field<&R::RequestHash>(6),
        Field<&R::RequesterNonce>(7), Field<&R::SubjectHash>(8), Field<&R::Status>(9),
        Field<&R::SubjectGeneration>(10), Field<&R::IssuedAtMS>(11), Field<&R::ExpiresAtMS>(12));
  }
  friend bool operator==(const JoinBindingLookupResponse&,
                         const JoinBindingLookupResponse&) = default;
};

// Both signed envelopes are {1 Body, 2 Signature}.
using SignedJoinBindingLookupRequest = cspwire::Envelope;
using SignedJoinBindingLookupResponse = cspwire::Envelope;

// A request that passed DecodeJoinBindingLookupRequest.
struct DecodedJoinBindingLookupRequest {
  JoinBindingLookupRequest Request;
  base::Bytes Body;
  base::Bytes Signature;
  Binding Requester;
  Binding Subject;
};

struct IntentJoinBindingLookup {
  base::Bytes Request;  // the signed request envelope
  Binding Subject;      // the agent binding the intent claims
};

// Signed material prints as a fixed description only.
void PrintTo(const DecodedJoinBindingLookupRequest& request, std::ostream* os);
void PrintTo(const IntentJoinBindingLookup& lookup, std::ostream* os);

// Overwrites an envelope's body and signature with zeros once it is no longer
// needed.
class EnvelopeWipe {
 public:
  explicit EnvelopeWipe(cspwire::Envelope& envelope) : envelope_(envelope) {}
  EnvelopeWipe(const EnvelopeWipe&) = delete;
  EnvelopeWipe& operator=(const EnvelopeWipe&) = delete;
  ~EnvelopeWipe();

 private:
  cspwire::Envelope& envelope_;
};

// The lookup a companion sends for a join intent. The intent envelope must
// pass cspwire::DecodeJoinIntent, `companion` must Validate with Kind
// "companion", and the intent must name the companion's realm and public ID
// (wire form) with Role "controller": else ErrJoinIntentLookup (also for an
// AgentPublicID that does not parse). The subject is the agent binding the
// intent claims (ErrJoinIntentSubject when it does not Validate). The request
// is then built by buildJoinBindingLookup with purpose
// "companion_verifies_agent_intent", the intent envelope as context and the
// intent's ExpiresAtMS as the latest allowed expiry; its errors pass through.
base::Result<IntentJoinBindingLookup> BuildIntentJoinBindingLookup(
    base::ByteView companionPrivateKey, base::ByteView intentEnvelope,
    std::string_view registryAudience, std::chrono::nanoseconds lifetime, const Binding& companion,
    base::ByteView registryKeyID, base::WallTime now, base::Random& random = base::SystemRandom());

// Builds and signs a lookup of `subject` by `requester`. ErrJoinLookupSigning
// unless both bindings Validate in one realm, the 64-byte private key's public
// half is the requester's IdentityKey, the audience passes validAudience, the
// key identifier is 32 bytes, `now` is set and not before the epoch, the
// lifetime is 1 ns to 30 s, the context 1 to 8192 bytes, and
// latestExpiryMS is at most 2^63 - 1 and not before now + lifetime (whole
// milliseconds). Draws a 32-byte nonce. ErrJoinLookupBody when the body is not
// 1 to 3968 bytes, ErrJoinLookupEnvelope when the envelope exceeds 4096.
base::Result<base::Bytes> buildJoinBindingLookup(
    std::string_view purpose, base::ByteView privateKey, base::ByteView context,
    std::chrono::nanoseconds lifetime, const Binding& requester, const Binding& subject,
    std::string_view registryAudience, base::ByteView registryKeyID, base::WallTime now,
    std::uint64_t latestExpiryMS, base::Random& random);

// The full check of a signed request: exact envelope of 1 to 4096 bytes (body 1
// to 3968, signature 64), exact body with every field rule, both bindings exact
// and valid, a known purpose whose requester and subject kinds fit it, one realm
// throughout, at most 30000 ms of lifetime, and the requester's signature.
// Every failure gives ErrJoinLookupRequest.
base::Result<DecodedJoinBindingLookupRequest> DecodeJoinBindingLookupRequest(
    base::ByteView signedRequest);

// True when `now` and the Unix millisecond `ms` lie at most 120 s apart in
// either direction (both ends inclusive); false for the zero time or a time
// before the epoch.
bool withinLookupClock(base::WallTime now, std::uint64_t ms);

// The answer must arrive no earlier than the request was built and at most 30 s
// (30000 whole milliseconds) later. Errors: ErrJoinLookupReceiptTime for a zero
// time or one before the epoch, ErrJoinLookupReceiptDeadline otherwise.
base::Error ValidateJoinLookupReceiptWindow(base::WallTime requestBuiltAt,
                                            base::WallTime answerArrivedAt);

}  // namespace cspidentity
