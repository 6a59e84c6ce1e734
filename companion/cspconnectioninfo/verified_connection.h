// A received (or produced and proven) connection information, kept as its
// signed envelope bytes together with the shared FreshContext of the document.
//
//   auto body = connection.Body(registryNowMS);           // verified again, a deep copy
//   auto snap = connection.IssuanceSnapshotAt(trust, now, continuousNow);
//
// Made only by VerifyProducedEnvelopeAt (produced_connection.h), together with
// the VerifiedTrust that shares its FreshContext. A plain immutable value:
// copies share the same context. The default record holds nothing and
// refuses every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"
#include "companion/cspconnectioninfo/fresh_context.h"
#include "companion/cspconnectioninfo/verified_trust.h"

namespace cspconnectioninfo {

inline const base::FixedError ErrVerifiedConnectionToken{"verified connection token rejected"};

// A deep copy of `body` (every byte string, binding, reference and envelope).
Body cloneBody(const Body& body);

// A snapshot with the reading it was taken at.
struct SampledIssuanceSnapshot {
  FreshReading at;
  IssuanceSnapshot snapshot;
};

class VerifiedConnection {
 public:
  VerifiedConnection() = default;

  // The envelope bytes (1 to 24576) decoded exactly, verified, and the body
  // valid for receipt at `receiptMS`. Every failure, a ClockValidityError
  // included: ErrVerifiedConnectionToken.
  base::Result<cspconnectioninfo::Body> bodyAt(std::uint64_t receiptMS) const;
  // bodyAt, as a deep copy the caller owns.
  base::Result<cspconnectioninfo::Body> Body(std::uint64_t receiptMS) const;

  // The snapshots. Each runs, in this order: the time (not zero, not before
  // the epoch), the reading (not negative), the trust's context the very same
  // as this connection's, and the role gate; the body verified at `now`; the
  // trust's RequireFreshContext at `now` and `continuous` (which advances the
  // shared readings); body and trust naming the same document, expiry and
  // companion; then the snapshot filled and checked complete. Every failure
  // gives the operation's one text; nothing of a failed check is passed on.
  //
  // The companion's own issued document: role "qs-companion".
  // ErrIssuanceProjection.
  base::Result<IssuanceSnapshot> IssuanceSnapshotAt(const VerifiedTrust& trust, base::WallTime now,
                                                    base::Duration continuous) const;
  // A controller's route check: the trust's role must be "qs-link",
  // "qs-mobile" or "qs-desktop" (else ErrControllerProjection); then as
  // routeAuthoritySnapshotAt with that role (ErrIssuanceProjection).
  base::Result<IssuanceSnapshot> RouteVerificationSnapshotAt(const VerifiedTrust& trust,
                                                             base::WallTime now,
                                                             base::Duration continuous) const;
  // The trust's role must be `expectedRole`, one of "qs-companion",
  // "qs-link", "qs-mobile", "qs-desktop". ErrIssuanceProjection.
  base::Result<IssuanceSnapshot> routeAuthoritySnapshotAt(const VerifiedTrust& trust,
                                                          base::WallTime now,
                                                          base::Duration continuous,
                                                          std::string_view expectedRole) const;
  // The same three on one reading of `sample`, taken under the document's
  // freshness lock (fresh_context.h requireCurrentReading), so concurrent
  // checks of one document never judge an older reading after a newer one.
  // The context is confirmed at the reading first, then the body verified at
  // it. The sampler's own error is handed on unchanged; every other failure
  // is the operation's one text.
  base::Result<SampledIssuanceSnapshot> IssuanceSnapshotSampled(
      const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample) const;
  base::Result<SampledIssuanceSnapshot> RouteVerificationSnapshotSampled(
      const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample) const;
  base::Result<SampledIssuanceSnapshot> routeAuthoritySnapshotSampled(
      const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample,
      std::string_view expectedRole) const;
  // Controller roles only; the context's readings taken under its lock.
  // ErrPersistenceProjection.
  base::Result<PersistenceSnapshot> PersistenceSnapshotAt(const VerifiedTrust& trust,
                                                          base::WallTime now,
                                                          base::Duration continuous) const;

  // Package-internal: the shared freshness context (none in the default record).
  const std::shared_ptr<FreshContext>& fresh() const { return fresh_; }

 private:
  friend struct producedConnectionAccess;

  // The snapshot of a body verified at a reading the context confirmed.
  base::Result<IssuanceSnapshot> filledSnapshot(const VerifiedTrust& trust,
                                                const cspconnectioninfo::Body& body) const;

  base::Bytes envelopeBytes_;
  std::shared_ptr<FreshContext> fresh_;
};

}  // namespace cspconnectioninfo
