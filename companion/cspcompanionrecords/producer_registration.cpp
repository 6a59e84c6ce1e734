#include "companion/cspcompanionrecords/producer_registration.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {
namespace {

namespace cci = cspconnectioninfo;
namespace reg = cspregistryv2;

constexpr int kRegistryAttempts = 2;
constexpr int kStageChainLength = 8;

constexpr std::array<std::string_view, 18> kChallengeStages{
    "dial",
    "result",
    "prepare",
    "request",
    "prewrite",
    "response",
    "transport",
    "signed_status",
    "response_http_roundtrip_deadline",
    "response_http_type",
    "response_http_length",
    "response_http_status",
    "response_http_body_io",
    "response_http_encoding",
    "response_http_roundtrip",
    "response_http_roundtrip_io",
    "response_http_roundtrip_tls",
    "response_http_roundtrip_cancelled",
};

// An answer counts when it confirms exactly the binding being registered.
bool counts(const reg::VerifiedIdentityBinding& answer, const cspidentity::Binding& binding) {
  return answer.verifiedClient != nullptr && answer.verifiedBinding.Equal(binding) &&
         (answer.verifiedOperation == "commit" || answer.verifiedOperation == "lookup");
}

// SHA-256 of the binding's deterministic encoding, the encoding wiped.
base::Result<std::array<std::uint8_t, 32>> bindingDigest(const cspidentity::Binding& binding) {
  auto encoded = cspwire::Marshal(binding);
  if (!encoded) return base::Fail(ErrProducerBindingRejected);
  const auto digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace

base::Error newProducerRegistrationChallengeFailure(std::string_view stage) {
  return base::Error::Typed(
      std::make_shared<producerRegistrationChallengeFailure>(std::string(stage)));
}

base::Error registrationChallengeFailureOf(const base::Error& challengeErr) {
  const std::string stage = reg::ChallengeFailureStage(challengeErr);
  return newProducerRegistrationChallengeFailure(stage.empty() ? "transport" : stage);
}

std::string ProducerRegistrationChallengeFailureStage(const base::Error& err) {
  base::Error cur = err;
  for (int i = 0; i < kStageChainLength && cur; ++i, cur = cur.Cause()) {
    const auto* failure =
        dynamic_cast<const producerRegistrationChallengeFailure*>(cur.OwnDetail());
    if (failure == nullptr) continue;
    for (std::string_view word : kChallengeStages)
      if (failure->stage == word) return failure->stage;
    return {};
  }
  return {};
}

producerAuthority::producerAuthority(const base::Context& parent,
                                     producerRegistrationServices services)
    : services_(std::move(services)) {
  auto producer = base::WithCancel(parent);
  producerContext_ = producer.ctx;
  producerCancel_ = producer.cancel;
}

producerAuthority::~producerAuthority() { Close(); }

base::Result<producerUse> producerAuthority::beginProducerUse(const base::Context& ctx) {
  base::CancelableContext use;
  {
    std::lock_guard lock(producerMu_);
    if (producerClosing_ || producerContext_.Done())
      return base::Fail(ErrProducerRegistrationUnavailable);
    use = base::WithCancel(producerContext_);
    (void)producerUses_.Add(1);
  }
  // The caller's end ends the use.
  auto link = std::make_shared<base::ContextLink>(use.cancel.Link(ctx));
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto release = [link, released, cancel = use.cancel, uses = &producerUses_] {
    if (released->exchange(true)) return;
    link->Undo();
    cancel();
    (void)uses->Done();
  };
  if (ctx.Done()) {
    release();
    return base::Fail(ErrProducerRegistrationUnavailable);
  }
  return producerUse{use.ctx, std::move(release)};
}

bool producerAuthority::producerRegistrationOpen(const base::Context& ctx) {
  if (ctx.Done()) return false;
  std::lock_guard lock(producerMu_);
  return !producerClosing_ && !producerContext_.Done() && !ctx.Done();
}

bool producerAuthority::beginMediaRequest() {
  std::lock_guard lock(producerMu_);
  if (producerClosing_ || mediaPending_ >= kMaxMediaPending) return false;
  ++mediaPending_;
  return true;
}

void producerAuthority::endMediaRequest() {
  std::lock_guard lock(producerMu_);
  if (mediaPending_ > 0) --mediaPending_;
}

void producerAuthority::Close() {
  {
    std::lock_guard lock(producerMu_);
    producerClosing_ = true;
    producerCancel_();
  }
  (void)producerUses_.Wait(base::Context::Background());
  if (services_.authority) {
    std::lock_guard lock(*services_.authority);
    producerRegistrations_.clear();
  }
}

base::Error producerAuthority::withProducerIdentity(
    const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding* binding,
    identityCheck check, const keyUse& use) {
  if (!services_.trustStore || !services_.authority || !services_.readIdentity)
    return check == identityCheck::require ? ErrProducerIdentityUnavailable
                                           : ErrProducerSignerUnavailable;
  if (!trust.trust())
    return check == identityCheck::require ? ErrProducerIdentityUnavailable
                                           : ErrProducerSignerUnavailable;
  return services_.trustStore->WithCurrentPreparedProducer(
      trust, [&](base::WallTime) -> base::Error {
        std::lock_guard lock(*services_.authority);
        auto identity = services_.readIdentity();  // the key is wiped when it goes away
        if (!identity) {
          if (base::Is(identity.error(), ErrProducerIdentityUnavailable) ||
              check == identityCheck::sign)
            return ErrProducerIdentityUnavailable;
          return ErrProducerIdentityMismatch;
        }
        if ((binding != nullptr && !identity->Binding.Equal(*binding)) ||
            !trust.trust()->MatchesCompanion(identity->Binding))
          return ErrProducerIdentityMismatch;
        if (check == identityCheck::require) return base::Error();
        return use(identity->PrivateKey.view());
      });
}

base::Result<reg::PreparedChallenge> producerAuthority::prepareProducerChallenge(
    const reg::Client& client, std::string_view action,
    const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding) {
  // The client's preparation consults the trust store itself, which refuses a
  // call from inside its own authority lock: the key is copied under the
  // checks and used right after them, and the copy wiped on every path.
  base::SecretBytes key;
  if (base::Error err =
          withProducerIdentity(trust, &binding, identityCheck::prepare, [&](base::ByteView stored) {
            key = base::SecretBytes(stored);
            return base::Error();
          }))
    return base::Fail(err);
  return reg::PrepareOwnedChallenge(client, binding.Realm, action, binding.PublicID, key.view(),
                                    binding);
}

base::Result<reg::IdentityChallenge> executeProducerChallengeResult(
    const base::Context& ctx, const reg::Client* client, const reg::PreparedChallenge* prepared) {
  if (client == nullptr || prepared == nullptr || ctx.Done())
    return base::Fail(ErrProducerChallengeUnavailable);
  base::Error last = ErrProducerChallengeUnavailable;
  for (int attempt = 0; attempt < kRegistryAttempts && !ctx.Done(); ++attempt) {
    auto challenge = reg::ExecuteChallenge(*client, ctx, *prepared);
    if (challenge) return challenge;
    last = challenge.error();
  }
  return base::Fail(last);
}

base::Result<reg::PreparedChallenge> prepareCompanionChallenge(
    const reg::Client* client, std::string_view action, const cspidentity::Binding& binding,
    const producerRegistrationServices& services) {
  if (client == nullptr || !services.authority || !services.readIdentity)
    return base::Fail(ErrCompanionChallengeIdentity);
  base::SecretBytes key;  // wiped on every path
  {
    // The client's preparation takes the trust store's lock, which comes
    // before this one: the key is copied under it and used after it.
    std::lock_guard lock(*services.authority);
    auto identity = services.readIdentity();
    if (!identity || !identity->Binding.Equal(binding))
      return base::Fail(ErrCompanionChallengeIdentity);
    key = std::move(identity->PrivateKey);
  }
  return reg::PrepareOwnedChallenge(*client, binding.Realm, action, binding.PublicID, key.view(),
                                    binding);
}

producerAuthority::lookupResult producerAuthority::resolveProducerCompanion(
    const base::Context& ctx, const std::shared_ptr<reg::Client>& client,
    const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding,
    base::Error& err) {
  auto prepared = prepareProducerChallenge(*client, reg::kActionLookup, trust, binding);
  if (!prepared) return {};
  auto challenge = executeProducerChallengeResult(ctx, client.get(), &*prepared);
  if (!challenge) return {};
  base::Result<reg::SignedLookup> signedLookup = base::Fail(ErrProducerLookupProof);
  if (withProducerIdentity(trust, &binding, identityCheck::sign, [&](base::ByteView key) {
        signedLookup = reg::SignLookup(key, *challenge, binding, binding);
        return signedLookup ? base::Error() : signedLookup.error();
      })) {
    err = ErrProducerLookupProof;
    return {};
  }
  auto lookup = reg::PrepareLookup(*client, *signedLookup);
  if (!lookup) {
    err = ErrProducerLookupRejected;
    return {};
  }
  for (int attempt = 0; attempt < kRegistryAttempts && !ctx.Done(); ++attempt) {
    auto answer = reg::ExecuteLookupVerified(*client, ctx, *lookup);
    if (answer && counts(*answer, binding)) return {true, std::move(*answer)};
    if (!answer && base::Is(answer.error(), reg::ErrLookupRejected)) return {};
  }
  return {};
}

producerAuthority::lookupResult producerAuthority::commitProducerCompanion(
    const base::Context& ctx, const std::shared_ptr<reg::Client>& client,
    const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding,
    base::Error& err) {
  auto prepared = prepareProducerChallenge(*client, reg::kActionRegister, trust, binding);
  if (!prepared) {
    err = newProducerRegistrationChallengeFailure("prepare");
    return {};
  }
  auto challenge = executeProducerChallengeResult(ctx, client.get(), &*prepared);
  if (!challenge) {
    err = registrationChallengeFailureOf(challenge.error());
    return {};
  }
  base::Result<reg::SignedClaim> claim = base::Fail(ErrProducerOwnershipProof);
  if (withProducerIdentity(trust, &binding, identityCheck::sign, [&](base::ByteView key) {
        claim = reg::SignClaim(key, *challenge, binding);
        return claim ? base::Error() : claim.error();
      })) {
    err = ErrProducerOwnershipProof;
    return {};
  }
  auto commit = reg::PrepareCommit(*client, *claim);
  if (!commit) {
    err = ErrProducerCommitRejected;
    return {};
  }
  for (int attempt = 0; attempt < kRegistryAttempts && !ctx.Done(); ++attempt) {
    auto answer = reg::ExecuteCommitVerified(*client, ctx, *commit);
    if (answer && counts(*answer, binding)) return {true, std::move(*answer)};
  }
  return {};
}

base::Result<registeredProducerBinding> producerAuthority::registerProducerCompanion(
    const base::Context& ctx, const cci::VerifiedProducerTrust& trust) {
  if (!services_.trustStore || !services_.authority || !services_.readIdentity ||
      trust.ProductRole() != "qs-companion")
    return base::Fail(ErrProducerRegistrationUnavailable);
  auto use = beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  struct releaser {
    std::function<void()>& release;
    ~releaser() { release(); }
  } releaseOnExit{use->release};
  const base::Context& useCtx = use->ctx;

  // What the store derives from the trust alone is derived once for the whole
  // registration; each check through it still judges the trust, the stored
  // record and the time afresh.
  const cspregistrytrust::PreparedProducerTrust prepared(trust);
  if (!services_.trustStore->InstallPreparedProducer(prepared))
    return base::Fail(ErrProducerRegistryAuthorityUnavailable);
  if (base::Error err = withProducerIdentity(prepared, nullptr, identityCheck::require, {}))
    return base::Fail(err);
  auto client = reg::NewAuthenticatedProducerClient(services_.trustStore, trust);
  if (!client || !*client) return base::Fail(ErrProducerRegistryClientUnavailable);
  const cspidentity::Binding binding = trust.Companion();

  base::Error err;
  lookupResult found = resolveProducerCompanion(useCtx, *client, prepared, binding, err);
  if (err) return base::Fail(err);
  if (!found.found) {
    found = commitProducerCompanion(useCtx, *client, prepared, binding, err);
    if (err) return base::Fail(err);
    if (!found.found) {
      found = resolveProducerCompanion(useCtx, *client, prepared, binding, err);
      if (err || !found.found) return base::Fail(ErrProducerRegistrationRejected);
    }
  }
  return sealProducerRegistration(useCtx, *client, found.answer, prepared, binding);
}

base::Result<registeredProducerBinding> producerAuthority::sealProducerRegistration(
    const base::Context& ctx, const std::shared_ptr<reg::Client>& client,
    const reg::VerifiedIdentityBinding& answer,
    const cspregistrytrust::PreparedProducerTrust& trust, const cspidentity::Binding& binding) {
  if (!producerRegistrationOpen(ctx) || !client ||
      reg::RequireCurrentIdentityBinding(*client, answer, binding))
    return base::Fail(ErrProducerResultUnavailable);
  auto authority = trust.trust()->AuthorityIdentity();
  if (!authority) return base::Fail(ErrProducerAuthorityRejected);
  auto digest = bindingDigest(binding);
  if (!digest) return base::Fail(digest.error());

  registeredProducerBinding handle;
  base::Error err =
      services_.trustStore->WithCurrentPreparedProducer(trust, [&](base::WallTime) -> base::Error {
        std::lock_guard lock(*services_.authority);
        if (!producerRegistrationOpen(ctx)) return ErrProducerRegistrationClosed;
        auto sample = services_.sample
                          ? services_.sample()
                          : base::Result<issuanceSample>(base::Fail(ErrProducerResultExpired));
        if (!sample || reg::RequireFreshIdentityBindingAt(*client, sample->wall, sample->continuous,
                                                          answer, binding))
          return ErrProducerResultExpired;
        {
          auto identity = services_.readIdentity();  // the key is wiped at once
          if (!identity)
            return base::Is(identity.error(), ErrProducerIdentityUnavailable)
                       ? ErrProducerIdentityUnavailable
                       : ErrProducerIdentityChanged;
          if (!identity->Binding.Equal(binding)) return ErrProducerIdentityChanged;
        }
        producerRegistrations_.clear();
        std::array<std::uint8_t, 32> token{};
        if (services_.random == nullptr) return ErrProducerCapabilityUnavailable;
        services_.random->Fill(token);
        if (base::crypto::IsAllZero(token)) return ErrProducerCapabilityUnavailable;
        producerRegistrations_[token] =
            producerRegistrationState{*authority, *digest, client, answer, {}};
        handle.producerRegistrationToken = token;
        return base::Error();
      });
  if (err) return base::Fail(err);
  return handle;
}

base::Error producerAuthority::requireProducerRegistrationLocked(
    const registeredProducerBinding& token, const cci::VerifiedProducerTrust& trust,
    base::WallTime wall, std::int64_t continuous) {
  if (base::crypto::IsAllZero(token.producerRegistrationToken))
    return ErrProducerRegistrationInvalid;
  const auto it = producerRegistrations_.find(token.producerRegistrationToken);
  if (it == producerRegistrations_.end()) return ErrProducerRegistrationInvalid;
  const producerRegistrationState& state = it->second;
  auto authority = trust.AuthorityIdentity();
  // Equal is constant time and false for an all-zero digest.
  if (!authority || !state.authority.Equal(*authority)) return ErrProducerRegistrationInvalid;
  const cspidentity::Binding companion = trust.Companion();
  auto digest = bindingDigest(companion);
  if (!digest || !base::crypto::ConstantTimeEqual(*digest, state.bindingSHA256))
    return ErrProducerRegistrationInvalid;
  if (!state.registryClient ||
      reg::RequireFreshIdentityBindingAt(*state.registryClient, wall, continuous,
                                         state.verifiedReceipt, companion))
    return ErrProducerRegistrationInvalid;
  return base::Error();
}

base::Result<std::array<std::uint8_t, 32>> producerAuthority::producerRegistrationDocumentLocked(
    const registeredProducerBinding& token) const {
  const auto it = producerRegistrations_.find(token.producerRegistrationToken);
  if (base::crypto::IsAllZero(token.producerRegistrationToken) ||
      it == producerRegistrations_.end())
    return base::Fail(ErrProducerRegistrationInvalid);
  return it->second.connectionInfoID;
}

base::Error producerAuthority::tieProducerRegistrationLocked(const registeredProducerBinding& token,
                                                             base::ByteView connectionInfoID) {
  const auto it = producerRegistrations_.find(token.producerRegistrationToken);
  if (base::crypto::IsAllZero(token.producerRegistrationToken) ||
      it == producerRegistrations_.end())
    return ErrProducerRegistrationInvalid;
  if (connectionInfoID.size() != 32 || base::crypto::IsAllZero(connectionInfoID))
    return ErrProducerRegistrationInvalid;
  std::array<std::uint8_t, 32>& tied = it->second.connectionInfoID;
  if (!base::crypto::IsAllZero(tied) && !base::crypto::ConstantTimeEqual(tied, connectionInfoID))
    return ErrProducerRegistrationInvalid;
  std::copy(connectionInfoID.begin(), connectionInfoID.end(), tied.begin());
  return base::Error();
}

}  // namespace cspcompanionrecords
