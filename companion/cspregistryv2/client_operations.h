// The identity operations over the registry exchange: challenge, commit and
// lookup, each a prepare step and an execute step.
//
//   auto prepared = PrepareOwnedChallenge(*client, realm, "register", id, key, binding);
//   auto challenge = ExecuteChallenge(*client, ctx, *prepared);
//   auto claim = SignClaim(key, *challenge, binding);
//   auto commit = PrepareCommit(*client, *claim);
//   auto verified = ExecuteCommitVerified(*client, ctx, *commit);
//   RequireCurrentIdentityBinding(*client, *verified, binding);   // before relying on it
//
// No identity operation carries a grant or needs a write gate. Every execute
// step first checks that its prepared request still carries exactly its
// operation and payload (preparedRequestMatches). A verified binding is
// usable only inside the window of the request that confirmed it.
//
// Failures: challenge operations fail with a challenge failure
// (challenge_failure.h) naming the stage; commits with ErrCommitUnavailable;
// lookups with ErrLookupUnavailable, or ErrLookupRejected when the registry
// signed a refusal; verified bindings and their checks with
// ErrVerifiedBindingUnavailable. Every failing operation returns no value.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/wire_identity.h"

namespace cspregistryv2 {

inline const base::FixedError ErrCommitUnavailable{"public identity commit unavailable"};
inline const base::FixedError ErrLookupUnavailable{"public identity lookup unavailable"};
// The registry declined to confirm the target; tested for by identity.
inline const base::FixedError ErrLookupRejected{"public identity lookup rejected"};
inline const base::FixedError ErrVerifiedBindingUnavailable{
    "verified Registry identity binding unavailable"};

inline constexpr std::string_view kOwnershipSigningLabel{
    "QS public identity challenge request ownership v2\0", 50};

struct PreparedChallenge {
  std::shared_ptr<preparedRequest> request;
  ChallengeRequest challenge;
};
struct PreparedCommit {
  std::shared_ptr<preparedRequest> request;
  SignedClaim claim;
};
struct PreparedLookup {
  std::shared_ptr<preparedRequest> request;
  SignedLookup lookup;
};

// A binding confirmed by one request. Empty on failure; immutable.
struct VerifiedIdentityBinding {
  const Client* verifiedClient = nullptr;  // identity only
  cspidentity::Binding verifiedBinding;
  std::string verifiedOperation;  // "commit" or "lookup"
  base::Bytes verifiedRequestSHA256;
  base::Bytes verifiedRequestID;
  std::uint64_t verifiedRequestExpiresAtMS = 0;
  std::int64_t verifiedContinuousDeadline = 0;
  base::WallTime verifiedReceiptWallHighWater;
  std::int64_t verifiedReceiptContinuousHighWater = 0;

  // A client, the binding equal in every field, operation "commit" or "lookup".
  bool Matches(const cspidentity::Binding& binding) const;
};

struct VerifiedLookupBindings {
  VerifiedIdentityBinding Requester;
  VerifiedIdentityBinding Target;
};

// The prepared request still carries exactly `operation` and `payload`, in its
// record and in its encoding, and passes the payload check.
bool preparedRequestMatches(const preparedRequest* prepared, std::string_view operation,
                            base::ByteView payload);

base::Result<PreparedChallenge> PrepareChallenge(const Client& client,
                                                 const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID publicID);
// Also proves, inside the request, that the caller holds `owner`'s identity
// key (64-byte Ed25519 private key).
base::Result<PreparedChallenge> PrepareOwnedChallenge(
    const Client& client, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID publicID, base::ByteView privateKey, const cspidentity::Binding& owner);
base::Result<IdentityChallenge> ExecuteChallenge(const Client& client, const base::Context& ctx,
                                                 const PreparedChallenge& prepared);

base::Result<PreparedCommit> PrepareCommit(const Client& client, const SignedClaim& claim);
base::Result<cspidentity::Binding> ExecuteCommit(const Client& client, const base::Context& ctx,
                                                 const PreparedCommit& prepared);
base::Result<VerifiedIdentityBinding> ExecuteCommitVerified(const Client& client,
                                                            const base::Context& ctx,
                                                            const PreparedCommit& prepared);

base::Result<PreparedLookup> PrepareLookup(const Client& client, const SignedLookup& lookup);
base::Result<cspidentity::Binding> ExecuteLookup(const Client& client, const base::Context& ctx,
                                                 const PreparedLookup& prepared);
base::Result<VerifiedIdentityBinding> ExecuteLookupVerified(const Client& client,
                                                            const base::Context& ctx,
                                                            const PreparedLookup& prepared);
base::Result<VerifiedLookupBindings> ExecuteLookupVerifiedPair(const Client& client,
                                                               const base::Context& ctx,
                                                               const PreparedLookup& prepared);

// The binding is still fresh at (now, reading): inside its request's window
// and with the wall clock at most 120 s behind the receipt mark.
base::Error RequireFreshIdentityBindingAt(const Client& client, base::WallTime now,
                                          std::int64_t reading,
                                          const VerifiedIdentityBinding& verified,
                                          const cspidentity::Binding& binding);
// Fresh at the client's clocks, and the registry trust bundle still current.
base::Error RequireCurrentIdentityBinding(const Client& client,
                                          const VerifiedIdentityBinding& verified,
                                          const cspidentity::Binding& binding);

}  // namespace cspregistryv2
