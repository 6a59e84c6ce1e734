// productJoinResolver: for a short time, the controllers whose join intents
// were just authenticated (by the Registry, or inside a direct LAN password
// bootstrap), so that the Join host can learn which authenticated identity
// stands behind an offer. An offer summary is matched against the
// remembered intents in the order they were remembered; a match is removed,
// so each authenticated intent resolves at most one offer.
//
// At most four resolutions are pending; each lapses at its intent's expiry
// (dropped at the next remember or resolve). Nothing is stored durably.
//
// Concurrency: rememberAuthenticated and Resolve may run on different tasks.
// Decoding and checks run before the mutex is taken; only pruning, the
// capacity check, the search and the removal run under it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspjoinflow/time.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrProductJoinProjectionUnavailable{
    "portable Companion product Join projection unavailable"};
inline const base::FixedError ErrProductJoinResolutionRejected{
    "portable Companion product Join resolution rejected"};
inline const base::FixedError ErrProductJoinResolutionCapacity{
    "portable Companion product Join resolution capacity reached"};
inline const base::FixedError ErrProductAgentResolutionRejected{
    "portable Companion product Agent resolution rejected"};
inline const base::FixedError ErrCompanionJoinTimeUnavailable{"Companion Join time unavailable"};
inline const base::FixedError ErrProductAgentResolutionUnavailable{
    "portable Companion product Agent resolution unavailable"};

inline constexpr std::size_t kProductJoinPendingResolutions = 4;

// One remembered authenticated intent.
struct productJoinResolution {
  cspidentity::Binding binding;  // its own copy
  std::array<std::uint8_t, 32> requestedGrant{};
  cspidentity::PublicID companionPublicID;
  cspjoinflow::Time intentExpiresAt;
};

// True only when `binding` validates, is of kind "agent", has `publicID` and
// `displayName` (byte for byte), and both its fingerprint and `fingerprint`
// are 32 bytes that agree (compared without early exit).
bool productBindingMatchesSummary(cspidentity::PublicID publicID, std::string_view displayName,
                                  base::ByteView fingerprint, const cspidentity::Binding& binding);

// The resolution an authenticated intent gives: the intent must decode
// exactly (envelope and body), expire at a time after the epoch and below
// 2^63 ms, carry a non-zero 32-byte grant digest and fingerprint, and name
// `binding` (a valid "agent" binding: public ID, display name, realm and
// fingerprint) and a parsable companion public ID. Every failure:
// ErrProductJoinResolutionRejected.
base::Result<productJoinResolution> productJoinResolutionFromIntent(
    base::ByteView intent, const cspidentity::Binding& binding);

class productJoinResolver {
 public:
  // `now` is the resolver's clock (the package's Registry trust time);
  // empty or a zero reading: Resolve fails with ErrCompanionJoinTimeUnavailable.
  explicit productJoinResolver(std::function<base::WallTime()> now) : now_(std::move(now)) {}

  // Remembers an authenticated intent. Errors:
  // ErrProductJoinProjectionUnavailable (a zero intent time),
  // ErrProductJoinResolutionRejected (see productJoinResolutionFromIntent; an
  // intent time not before the intent's expiry),
  // ErrProductJoinResolutionCapacity (four still pending at `intentTime`).
  base::Error rememberAuthenticated(base::ByteView intent, cspjoinflow::Time intentTime,
                                    const cspidentity::Binding& binding);

  // The binding behind `summary`: the first pending resolution (in order of
  // remembering) whose binding matches the summary's agent, whose grant
  // digest and companion public ID are the summary's, and whose expiry is
  // not before the summary's; it is removed. Errors:
  // ErrProductAgentResolutionRejected (an ended context, an agent public ID
  // out of range, an all-zero fingerprint or grant digest, a zero expiry),
  // ErrCompanionJoinTimeUnavailable, ErrProductAgentResolutionUnavailable
  // (no match).
  base::Result<cspidentity::Binding> Resolve(const base::Context& ctx,
                                             const cspjoinflow::OfferSummary& summary);

 private:
  // Under mu_: keeps, in order, the resolutions that expire after `t`.
  void prune(cspjoinflow::Time t);

  const std::function<base::WallTime()> now_;
  std::mutex mu_;
  std::vector<productJoinResolution> pending_;
};

}  // namespace cspcompanionrecords
