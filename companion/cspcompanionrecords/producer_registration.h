// The companion's registration as a producer of connection information, and
// the producer use that bounds all producer work of an open package.
//
// Before the companion may produce connection information the Registry must
// confirm that its public identity binding is registered, under the registry
// authority its producer trust names. registerProducerCompanion does a signed
// self-lookup and, when the Registry does not hold the binding, a signed
// ownership claim; the confirmed answer is filed in memory under a fresh
// random 32-byte token, which issuance later presents back through
// requireProducerRegistrationLocked. Only the latest registration is valid;
// nothing of this is stored.
//
//   auto use = authority.beginProducerUse(ctx);          // counted until released
//   auto token = authority.registerProducerCompanion(ctx, producerTrust);
//   { std::lock_guard lock(*services.authority);
//     authority.requireProducerRegistrationLocked(*token, producerTrust, wall, reading); }
//   use->release();
//
// Producer use: every use derives its context from the producer context and
// counts in a wait group; Close sets the closing mark, cancels the producer
// context (ending every use context, so Registry exchanges in flight end) and
// waits for every use to be released.
//
// Locks: producerMu only for the closing mark and the count; the registry
// trust store's authority lock (WithCurrentProducerVerified) before the
// package's authority lock, which guards the identity record reads and the
// registration map. Registry exchanges run with none of them held. Copies of
// the identity key are wiped on every path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/client_operations.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrProducerRegistrationUnavailable{
    "portable Companion Registry registration unavailable"};
inline const base::FixedError ErrProducerRegistryAuthorityUnavailable{
    "portable Companion Registry authority unavailable"};
inline const base::FixedError ErrProducerRegistryClientUnavailable{
    "portable Companion Registry client unavailable"};
inline const base::FixedError ErrProducerRegistrationRejected{
    "portable Companion Registry registration rejected"};
// The identity record's own value (callers compare identity).
inline const base::Error& ErrProducerIdentityUnavailable = ErrCompanionIdentityUnavailable;
inline const base::FixedError ErrProducerIdentityMismatch{
    "portable Companion identity does not match producer authority"};
inline const base::FixedError ErrProducerSignerUnavailable{
    "portable Companion producer signer unavailable"};
inline const base::FixedError ErrProducerLookupProof{
    "portable Companion Registry lookup proof rejected"};
inline const base::FixedError ErrProducerLookupRejected{
    "portable Companion Registry lookup rejected"};
inline const base::FixedError ErrProducerOwnershipProof{
    "portable Companion Registry ownership proof rejected"};
inline const base::FixedError ErrProducerCommitRejected{
    "portable Companion Registry commit rejected"};
inline const base::FixedError ErrProducerChallengeUnavailable{
    "public identity challenge unavailable"};
inline const base::FixedError ErrCompanionChallengeIdentity{
    "portable Companion challenge identity unavailable"};
inline const base::FixedError ErrProducerResultUnavailable{
    "portable Companion Registry result unavailable"};
inline const base::FixedError ErrProducerAuthorityRejected{
    "portable Companion Registry authority rejected"};
inline const base::FixedError ErrProducerBindingRejected{
    "portable Companion Registry binding rejected"};
inline const base::FixedError ErrProducerRegistrationClosed{
    "portable Companion Registry registration closed"};
inline const base::FixedError ErrProducerResultExpired{
    "portable Companion Registry result expired"};
inline const base::FixedError ErrProducerIdentityChanged{
    "portable Companion identity changed after Registry response"};
inline const base::FixedError ErrProducerCapabilityUnavailable{
    "portable Companion Registry registration capability unavailable"};
// requireProducerRegistrationLocked's refusal; its callers show their own text.
inline const base::FixedError ErrProducerRegistrationInvalid{
    "portable Companion producer registration rejected"};

inline constexpr std::string_view kRegistrationChallengeUnavailableText =
    "portable Companion Registry registration challenge unavailable";

// A failed challenge of the registration's commit, with the stage it failed
// at; its text is always kRegistrationChallengeUnavailableText.
class producerRegistrationChallengeFailure : public base::ErrorDetail {
 public:
  explicit producerRegistrationChallengeFailure(std::string stage) : stage(std::move(stage)) {}
  std::string Message() const override {
    return std::string(kRegistrationChallengeUnavailableText);
  }
  const std::string stage;
};
base::Error newProducerRegistrationChallengeFailure(std::string_view stage);
// The commit's failure for its challenge's error: the challenge failure's
// stage, or "transport" when the error names none.
base::Error registrationChallengeFailureOf(const base::Error& challengeErr);

// The stage of the first producerRegistrationChallengeFailure met looking at
// `err` and the single cause each error wraps, 8 errors at most, when it is
// one of the 18 stage words; "" otherwise.
std::string ProducerRegistrationChallengeFailureStage(const base::Error& err);

// The companion identity record as read from the vault (the key wipes
// itself). The reader runs under the package's authority lock; it fails with
// ErrProducerIdentityUnavailable when there is no record and with any other
// error when the record does not decode (package_producer_services.h).
using companionIdentityReader = std::function<base::Result<CompanionIdentityMaterial>()>;

// What the producer authority uses of the package.
struct producerRegistrationServices {
  std::shared_ptr<const cspregistrytrust::Store> trustStore;
  std::shared_ptr<std::mutex> authority;  // the package's authority lock
  companionIdentityReader readIdentity;
  // The issuance store's clock sample (connectionIssuanceStore::sample).
  std::function<base::Result<issuanceSample>()> sample;
  base::Random* random = &base::SystemRandom();
};

// One sealed registration.
struct producerRegistrationState {
  cspconnectioninfo::ProducerAuthorityIdentity authority;
  std::array<std::uint8_t, 32> bindingSHA256{};
  std::shared_ptr<cspregistryv2::Client> registryClient;
  cspregistryv2::VerifiedIdentityBinding verifiedReceipt;
  std::array<std::uint8_t, 32> connectionInfoID{};  // all zero until issued under it
};

// The caller's handle: a random token, never all zero (all zero on failure).
struct registeredProducerBinding {
  std::array<std::uint8_t, 32> producerRegistrationToken{};
};

// A live producer use: its context and the function that ends it (any number
// of calls, one effect).
struct producerUse {
  base::Context ctx;
  std::function<void()> release;
};

inline constexpr int kMaxMediaPending = 16;

class producerAuthority {
 public:
  // Producer uses derive from a child of `parent`.
  producerAuthority(const base::Context& parent, producerRegistrationServices services);
  ~producerAuthority();  // Close()
  producerAuthority(const producerAuthority&) = delete;
  producerAuthority& operator=(const producerAuthority&) = delete;

  // A counted use whose context also ends with `ctx`. Errors:
  // ErrProducerRegistrationUnavailable after Close began, with the producer
  // context or `ctx` ended (the count unchanged).
  base::Result<producerUse> beginProducerUse(const base::Context& ctx);
  // True while producer work may still run for `ctx`.
  bool producerRegistrationOpen(const base::Context& ctx);
  // Counts one media credential request under producerMu: false while
  // closing or with kMaxMediaPending already pending. Each true is undone by
  // one endMediaRequest.
  bool beginMediaRequest();
  void endMediaRequest();
  // The number of live uses.
  std::int64_t producerUseCount() const { return producerUses_.Count(); }

  // Registers the producer trust's companion binding at the Registry and
  // seals the answer under a fresh token (see the header comment). Errors:
  // the fixed texts above; the trust store's, beginProducerUse's and the
  // identity check's unchanged; a producerRegistrationChallengeFailure when
  // the commit's challenge fails.
  base::Result<registeredProducerBinding> registerProducerCompanion(
      const base::Context& ctx, const cspconnectioninfo::VerifiedProducerTrust& trust);

  // With the authority lock held by the caller: the token names the sealed
  // registration, made under `trust`'s authority for its companion binding,
  // and the Registry's answer is fresh at (wall, continuous). Errors:
  // ErrProducerRegistrationInvalid.
  base::Error requireProducerRegistrationLocked(
      const registeredProducerBinding& token, const cspconnectioninfo::VerifiedProducerTrust& trust,
      base::WallTime wall, std::int64_t continuous);

  // With the authority lock held: the ID of the document the registration
  // serves, all zero until one is tied to it. ErrProducerRegistrationInvalid
  // for a token that names no registration.
  base::Result<std::array<std::uint8_t, 32>> producerRegistrationDocumentLocked(
      const registeredProducerBinding& token) const;
  // With the authority lock held: ties the registration to the document
  // `connectionInfoID` (32 bytes, not all zero). A registration serves one
  // document only: one already tied to another ID is refused.
  // ErrProducerRegistrationInvalid for every refusal.
  base::Error tieProducerRegistrationLocked(const registeredProducerBinding& token,
                                            base::ByteView connectionInfoID);

  // Sets the closing mark, cancels the producer context, waits for every use
  // and then forgets every registration. Idempotent.
  void Close();

 private:
  struct lookupResult {
    bool found = false;
    cspregistryv2::VerifiedIdentityBinding answer;
  };
  using keyUse = std::function<base::Error(base::ByteView privateKey)>;
  enum class identityCheck { prepare, sign, require };

  base::Error withProducerIdentity(const cspregistrytrust::PreparedProducerTrust& trust,
                                   const cspidentity::Binding* binding, identityCheck check,
                                   const keyUse& use);
  base::Result<cspregistryv2::PreparedChallenge> prepareProducerChallenge(
      const cspregistryv2::Client& client, std::string_view action,
      const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding);
  lookupResult resolveProducerCompanion(const base::Context& ctx,
                                        const std::shared_ptr<cspregistryv2::Client>& client,
                                        const cspregistrytrust::PreparedProducerTrust& trust,
                                        const cspidentity::Binding& binding, base::Error& err);
  lookupResult commitProducerCompanion(const base::Context& ctx,
                                       const std::shared_ptr<cspregistryv2::Client>& client,
                                       const cspregistrytrust::PreparedProducerTrust& trust,
                                       const cspidentity::Binding& binding, base::Error& err);
  base::Result<registeredProducerBinding> sealProducerRegistration(
      const base::Context& ctx, const std::shared_ptr<cspregistryv2::Client>& client,
      const cspregistryv2::VerifiedIdentityBinding& answer,
      const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding);

  producerRegistrationServices services_;
  std::mutex producerMu_;
  bool producerClosing_ = false;   // guarded by producerMu_
  int mediaPending_ = 0;           // guarded by producerMu_
  base::Context producerContext_;  // guarded by producerMu_
  base::CancelFunc producerCancel_;
  base::WaitGroup producerUses_;
  // Guarded by *services_.authority.
  std::map<std::array<std::uint8_t, 32>, producerRegistrationState> producerRegistrations_;
};

// Up to two executions of the prepared challenge while `ctx` lives; the last
// error after two failures. Errors: ErrProducerChallengeUnavailable without a
// client or prepared challenge, or when ctx had ended before the first.
base::Result<cspregistryv2::IdentityChallenge> executeProducerChallengeResult(
    const base::Context& ctx, const cspregistryv2::Client* client,
    const cspregistryv2::PreparedChallenge* prepared);

// An owned challenge of `action` for `binding`, signed with the stored
// identity key read under the authority lock (the copy wiped on every path);
// the producer trust is not involved. Errors:
// ErrCompanionChallengeIdentity unless the identity reads, equals `binding`
// and a client is given; PrepareOwnedChallenge's unchanged.
base::Result<cspregistryv2::PreparedChallenge> prepareCompanionChallenge(
    const cspregistryv2::Client* client, std::string_view action,
    const cspidentity::Binding& binding, const producerRegistrationServices& services);

}  // namespace cspcompanionrecords
