// A Registry's identity operations in process, for the companion's
// registration (cspcompanionrecords::PublicIdentityRegistry): challenges it
// issued, self-lookups and ownership claims whose Ed25519 signatures it
// verifies over the identity package's signed messages, and the bindings it
// holds. Knobs make it fail or answer with another binding; every call is
// recorded, with whether a watched lock was free while the call ran.
//
// Not a second FakeRegistry: the registration speaks the identity package's
// challenge and proofs (no registry audience), which the registry exchange
// that FakeRegistry serves neither carries nor verifies, and the system has
// no implementation of this interface to put on the wire.
//
//   testkit::FakePublicIdentityRegistry registry;
//   registry.watchedLock = authority.get();      // optional
//   auto confirmed = EnsureCompanionRegistered(ctx, vault, authority.get(), &registry);
//   EXPECT_EQ(registry.Commits(), 1u);
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ed25519.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspidentity/ownership.h"

namespace testkit {

class FakePublicIdentityRegistry final : public cspcompanionrecords::PublicIdentityRegistry {
 public:
  inline static const base::FixedError ErrRefused{"fake identity registry refused"};
  static constexpr std::string_view kChallengeDomain = "QS public identity challenge v1";

  // Knobs; set before the calls.
  std::vector<std::string> failChallengeActions;     // challenges refused for these actions
  bool failLookup = false;                           // every lookup refused
  std::optional<cspidentity::Binding> lookupAnswer;  // answered in place of the held binding
  bool failCommit = false;                           // every commit refused
  std::optional<cspidentity::Binding> commitAnswer;  // answered in place of the claimed binding
  std::mutex* watchedLock = nullptr;                 // tried (and released) in every call

  void AddBinding(const cspidentity::Binding& binding) {
    std::lock_guard g(mu_);
    held_.push_back(binding);
  }

  base::Result<cspidentity::Challenge> Challenge(const base::Context&,
                                                 const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID publicID) override {
    NoteLock();
    std::lock_guard g(mu_);
    actions_.emplace_back(action);
    if (std::find(failChallengeActions.begin(), failChallengeActions.end(), action) !=
        failChallengeActions.end())
      return base::Fail(ErrRefused);
    cspidentity::Challenge challenge;
    challenge.Domain = std::string(kChallengeDomain);
    challenge.Realm = realm;
    challenge.Action = std::string(action);
    challenge.PublicID = publicID;
    challenge.Nonce = base::NullableBytes(base::SystemRandom().Draw(32));
    challenge.ExpiresMS = 4102444800000;
    issued_.push_back(challenge);
    return challenge;
  }

  base::Result<cspidentity::Binding> Lookup(const base::Context&,
                                            const cspidentity::SignedLookup& lookup) override {
    NoteLock();
    auto message = cspidentity::lookupMessage(lookup);
    std::lock_guard g(mu_);
    ++lookups_;
    if (failLookup || !message || !Issued(lookup.Challenge, "lookup") ||
        !base::crypto::Ed25519Verify(lookup.Requester.IdentityKey.view(), *message,
                                     lookup.Signature.view()))
      return base::Fail(ErrRefused);
    if (lookupAnswer) return *lookupAnswer;
    for (const auto& b : held_)
      if (b.Realm == lookup.Target.Realm && b.PublicID == lookup.Target.PublicID) return b;
    return base::Fail(ErrRefused);
  }

  base::Result<cspidentity::Binding> Commit(const base::Context&,
                                            const cspidentity::SignedClaim& claim) override {
    NoteLock();
    auto message = cspidentity::claimMessage(claim);
    std::lock_guard g(mu_);
    ++commits_;
    if (failCommit || !message || !Issued(claim.Challenge, "register") ||
        !base::crypto::Ed25519Verify(claim.Binding.IdentityKey.view(), *message,
                                     claim.Signature.view()))
      return base::Fail(ErrRefused);
    held_.push_back(claim.Binding);
    if (commitAnswer) return *commitAnswer;
    return claim.Binding;
  }

  // The challenge actions asked for, in order.
  std::vector<std::string> Actions() const {
    std::lock_guard g(mu_);
    return actions_;
  }
  std::size_t Lookups() const {
    std::lock_guard g(mu_);
    return lookups_;
  }
  std::size_t Commits() const {
    std::lock_guard g(mu_);
    return commits_;
  }
  // False once a call found watchedLock held.
  bool LockFreeInEveryCall() const {
    std::lock_guard g(mu_);
    return lockFree_;
  }

 private:
  bool Issued(const cspidentity::Challenge& c, std::string_view action) const {
    if (c.Action != action) return false;
    return std::any_of(issued_.begin(), issued_.end(), [&](const cspidentity::Challenge& i) {
      return i.Action == c.Action && i.Realm == c.Realm && i.PublicID == c.PublicID &&
             i.Nonce == c.Nonce && i.ExpiresMS == c.ExpiresMS && i.Domain == c.Domain;
    });
  }
  void NoteLock() {
    if (watchedLock == nullptr) return;
    // Tried from another thread: the caller's thread may be its owner.
    bool free = false;
    std::thread([&] {
      free = watchedLock->try_lock();
      if (free) watchedLock->unlock();
    }).join();
    std::lock_guard g(mu_);
    if (!free) lockFree_ = false;
  }

  mutable std::mutex mu_;
  std::vector<cspidentity::Binding> held_;
  std::vector<cspidentity::Challenge> issued_;
  std::vector<std::string> actions_;
  std::size_t lookups_ = 0;
  std::size_t commits_ = 0;
  bool lockFree_ = true;
};

}  // namespace testkit
