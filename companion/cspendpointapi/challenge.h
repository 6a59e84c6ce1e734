// ChallengeRegistry: the in-memory authority over confirmation challenges.
//
// A challenge is a one-shot random token (32 bytes, unpadded base64url, 43
// characters) handed to a controller inside a catalog snapshot or a page of
// catalog events. It is bound to one application channel binding, one catalog
// state (version and digest) and one reserved confirmation receipt (epoch and
// sequence). Nothing is persisted: a restart loses every challenge, and the
// durable side of a confirmation lives in the stream's confirmation journal.
//
// States of one challenge:
//   issued -> prepared (the carrying response is about to be written)
//          -> delivered (that response was written: Delivery::Commit)
//          -> consumed (CommitOperation; in flight while its commit runs)
//          -> finalised any number of times by the consuming operation.
// It leaves the registry when it expires (300 s after issue, removed lazily
// by Issue, PrepareChecked, CommitConfirmation, CommitOperation and
// FinalizeOperation), when its delivery is aborted, when CommitConfirmation
// consumes it, when its channel closes, when InvalidateCatalog finds it bound
// to another catalog state, or when InvalidateThrough retires it. Per channel
// key (attachment, boot, slot, channel generation) an issue is refused while 8
// unconsumed or 64 consumed challenges exist. While a retirement fence for
// (attachment, boot, epoch) is held, Issue refuses every sequence up to it.
//
// Locks, in this order: a Delivery's mutex, then a challenge's finalisation
// mutex, then the registry mutex. The registry mutex is never held while a
// finalisation mutex is taken. Callbacks: CommitOperation's commit function
// runs with no lock held, guarded by the challenge's in-flight mark; a
// delivery's validation, FinalizeOperation's finalize function and
// InvalidateThrough's check run under the challenge's finalisation mutex
// only; CommitConfirmation's check runs under the registry mutex and must not
// call back into the registry. The registry starts no task of its own.
//
//   auto registry = NewChallengeRegistry();
//   auto token = registry->Issue(binding, version, digest, epoch, seq, now);
//   auto delivery = registry->PrepareChecked(binding, *token, now, {});
//   // ... write the response, then:
//   (*delivery)->Commit();
//   registry->CommitOperation(binding, *token, ..., now, clock, commit);
//   registry->FinalizeOperation(binding, *token, receiptKey, opDigest, now, finalize);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/linkapi/call.h"

namespace cspendpointapi {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 − 1
inline constexpr std::chrono::seconds kChallengeLifetime{300};
inline constexpr std::size_t kMaxUnconsumedChallenges = 8;
inline constexpr std::size_t kMaxConsumedChallenges = 64;
inline constexpr std::size_t kTokenLength = 43;

// Told apart by identity.
inline const base::FixedError ErrChallengeCapacity{
    "endpoint confirmation challenge capacity reached"};
inline const base::FixedError ErrChallengeExpired{
    "endpoint confirmation challenge expired or was invalidated"};

inline const base::FixedError ErrChallengeRequest{
    "endpoint confirmation challenge request rejected"};
inline const base::FixedError ErrChallengeCollision{"endpoint confirmation challenge collision"};
inline const base::FixedError ErrDeliveryRejected{"endpoint confirmation delivery rejected"};
inline const base::FixedError ErrDeliveryUnavailable{"endpoint confirmation delivery unavailable"};
inline const base::FixedError ErrDeliveryAborted{"endpoint confirmation delivery was aborted"};
inline const base::FixedError ErrDeliveryCommitRejected{
    "endpoint confirmation delivery commit rejected"};
inline const base::FixedError ErrConfirmationRejected{"endpoint confirmation rejected"};

// The authoritative binding of one application channel.
struct Binding {
  std::array<std::uint8_t, 32> AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// No zero identity, grant version and channel generation 1 to 2^53 − 1.
bool validateBinding(const Binding& b);
// Exactly 43 characters of unpadded base64url decoding to 32 bytes.
bool validToken(std::string_view token);

using Check = std::function<base::Error()>;
using WallClock = std::function<base::WallTime()>;

class ChallengeRegistry;

// One prepared delivery of a response that carries a challenge.
class Delivery final : public linkapi::ResponseDeliveryCommit {
 public:
  Delivery(std::shared_ptr<ChallengeRegistry> registry, Binding binding, std::string token,
           Check validate);
  // Marks the challenge delivered after the validation passed; repeatable.
  // ErrDeliveryAborted after Abort; ErrDeliveryCommitRejected when the
  // challenge is gone or no longer prepared and undelivered; the
  // validation's own error (the challenge stays prepared).
  base::Error Commit() override;
  // Removes the challenge for good, unless already committed or aborted.
  void Abort() override;

 private:
  std::mutex mu_;
  std::shared_ptr<ChallengeRegistry> registry_;
  Binding binding_;
  std::string token_;
  Check validate_;
  bool committed_ = false;  // under mu_
  bool aborted_ = false;    // under mu_
};

class ChallengeRegistry : public std::enable_shared_from_this<ChallengeRegistry> {
 public:
  explicit ChallengeRegistry(base::Random& random) : random_(&random) {}
  ChallengeRegistry(const ChallengeRegistry&) = delete;
  ChallengeRegistry& operator=(const ChallengeRegistry&) = delete;

  // A new token. ErrChallengeRequest (invalid input), ErrChallengeExpired
  // (the sequence is fenced), ErrChallengeCapacity, ErrChallengeCollision.
  base::Result<std::string> Issue(const Binding& binding, std::uint64_t catalogVersion,
                                  const Digest32& catalogDigest, const Digest32& epoch,
                                  std::uint64_t sequence, base::WallTime now);

  // ErrDeliveryRejected (invalid input), ErrDeliveryUnavailable (no such
  // challenge, or already prepared or delivered).
  base::Result<std::unique_ptr<Delivery>> PrepareChecked(const Binding& binding,
                                                         std::string_view token, base::WallTime now,
                                                         Check validate);
  base::Result<std::unique_ptr<Delivery>> Prepare(const Binding& binding, std::string_view token,
                                                  base::WallTime now) {
    return PrepareChecked(binding, token, now, {});
  }

  // One-shot consumption of a delivered challenge for that catalog state;
  // the check (under the registry lock) may still refuse. ErrConfirmationRejected.
  base::Error CommitConfirmation(const Binding& binding, std::string_view token,
                                 std::uint64_t catalogVersion, const Digest32& catalogDigest,
                                 base::WallTime now, Check check);
  base::Error Consume(const Binding& binding, std::string_view token, std::uint64_t catalogVersion,
                      const Digest32& catalogDigest, base::WallTime now) {
    return CommitConfirmation(binding, token, catalogVersion, catalogDigest, now, {});
  }

  // Exactly-once commit of one confirmation operation (a replay of the same
  // receipt key and operation digest runs `commit` again). The challenge
  // must still be present and unexpired, by `clock`, once `commit` returned;
  // otherwise ErrChallengeExpired whatever `commit` gave. Else the commit's
  // own error, or ErrConfirmationRejected.
  base::Error CommitOperation(const Binding& binding, std::string_view token,
                              std::uint64_t catalogVersion, const Digest32& catalogDigest,
                              const Digest32& epoch, std::uint64_t sequence,
                              const Digest32& receiptKeyDigest, const Digest32& operationDigest,
                              base::WallTime now, const WallClock& clock, const Check& commit);

  // Runs `finalize` under the challenge's finalisation lock when it is
  // consumed by exactly this operation and unexpired; else ErrChallengeExpired.
  base::Error FinalizeOperation(const Binding& binding, std::string_view token,
                                const Digest32& receiptKeyDigest, const Digest32& operationDigest,
                                base::WallTime now, const Check& finalize);

  // Drops the channel's challenges; returns once every commit, finalisation
  // or retirement already running on them has finished.
  void CloseChannel(const Binding& binding);

  // Removes every challenge of (attachment, boot) bound to another catalog state.
  void InvalidateCatalog(const std::array<std::uint8_t, 32>& attachment,
                         const std::array<std::uint8_t, 16>& boot, std::uint64_t catalogVersion,
                         const Digest32& catalogDigest);

  // Retires every challenge of (attachment, boot, epoch) up to `through` and
  // fences those sequences until the returned release function runs (at
  // most once takes effect). `check`, when given, runs before each removal;
  // its error ends the retirement (the fence released). ErrChallengeExpired
  // for invalid input.
  base::Result<std::function<void()>> InvalidateThrough(
      const std::array<std::uint8_t, 32>& attachment, const std::array<std::uint8_t, 16>& boot,
      const Digest32& epoch, std::uint64_t through, const Check& check);

 private:
  friend class Delivery;
  friend class ChallengeRegistryTestPeer;

  struct channelKey {
    std::array<std::uint8_t, 32> Attachment{};
    std::array<std::uint8_t, 16> Boot{};
    std::array<std::uint8_t, 32> Slot{};
    std::uint64_t Generation = 0;
    auto operator<=>(const channelKey&) const = default;
  };
  struct retirementKey {
    std::array<std::uint8_t, 32> Attachment{};
    std::array<std::uint8_t, 16> Boot{};
    Digest32 Epoch{};
    auto operator<=>(const retirementKey&) const = default;
  };
  struct retirementFence {
    std::uint64_t Through = 0;
    std::uint64_t Users = 0;
  };
  struct challengeState {
    std::mutex finalMu;
    // The rest under the registry's mu_.
    Binding binding;
    std::uint64_t catalogVersion = 0;
    Digest32 catalogDigest{};
    Digest32 epoch{};
    std::uint64_t sequence = 0;
    base::WallTime expiresAt;
    bool prepared = false;
    bool delivered = false;
    bool consumed = false;
    Digest32 receiptKeyDigest{};
    Digest32 operationDigest{};
    bool inFlight = false;
  };
  using tokenMap = std::map<std::string, std::shared_ptr<challengeState>, std::less<>>;

  static channelKey keyOf(const Binding& b);
  void pruneLocked(base::WallTime now);
  std::shared_ptr<challengeState> lookupLocked(const Binding& binding, std::string_view token);
  // Removes the token when the key still maps it to `state`.
  void removeLocked(const channelKey& key, std::string_view token, const challengeState* state);
  void releaseRetirement(const retirementKey& key, const std::shared_ptr<retirementFence>& fence);

  std::mutex mu_;
  base::Random* random_;
  std::map<channelKey, tokenMap> byKey_;                                   // under mu_
  std::map<retirementKey, std::shared_ptr<retirementFence>> retirements_;  // under mu_
};

// An empty registry on the system's secure random source.
std::shared_ptr<ChallengeRegistry> NewChallengeRegistry();
// The same on the given source (which must outlive the registry).
std::shared_ptr<ChallengeRegistry> NewChallengeRegistry(base::Random& random);

}  // namespace cspendpointapi
