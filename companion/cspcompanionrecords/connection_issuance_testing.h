// Fixtures of the connection issuance tests and benchmark (not part of the
// library): produced connection information from the trust factory, projected
// as the produced issuance projects it, and records in every state.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords::issuancetesting {

inline constexpr std::uint64_t kT0 = 1767225600000;  // 2026-01-01
inline constexpr std::uint64_t kIssuedMS = kT0 + 1000;
inline constexpr std::int64_t kContinuous = std::int64_t{5} * 3600 * 1000000000;  // 5 h

inline base::WallTime AtMS(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(std::int64_t(ms));
}

// Produces, signs and verifies connection information (id, route) issued at
// atMS under one manufacturer producer trust, and projects it.
class IssuanceFactory {
 public:
  cspconnectioninfo::IssuanceSnapshot Project(std::uint8_t id, std::uint8_t route,
                                              std::uint64_t atMS = kIssuedMS) {
    const auto at = AtMS(atMS);
    auto body = testkit::Must(
        cspconnectioninfo::BuildProducerBodyAt(producer.Trust, base::Bytes(32, id),
                                               base::Bytes(32, route), base::Bytes(200, 0x52), at),
        "connection body");
    auto produced = testkit::Must(cspconnectioninfo::VerifyProducedEnvelopeAt(
                                      trust.SignConnection(producer.CompanionKey, body), at,
                                      producer.Trust, base::Duration(kContinuous)),
                                  "produced connection");
    return testkit::Must(
        produced.Connection.IssuanceSnapshotAt(produced.Trust, at, base::Duration(kContinuous)),
        "issuance snapshot");
  }

  testkit::TrustFactory trust;
  testkit::TrustFactory::Producer producer =
      trust.ManufacturerProducer(trust.ManufacturerBootstrap("qs-companion", kT0), kT0 + 500);
};

inline base::Bytes BootID(std::uint8_t b) { return base::Bytes(32, b); }

// An "active_unpaired" record of `boot` made from `p` at its issue time,
// deadline five minutes of continuous time after kContinuous.
inline connectionIssuanceRecord ActiveRecord(const cspconnectioninfo::IssuanceSnapshot& p,
                                             base::ByteView boot) {
  return recordFromProjection(AtMS(p.IssuedAtMS), kContinuous,
                              kContinuous + std::int64_t(p.ExpiresAtMS - p.IssuedAtMS) * 1000000, p,
                              boot);
}

// A stop of `r` (Revision raised to 2) with its canonical request.
inline connectionIssuanceStop StopFor(connectionIssuanceRecord& r) {
  r.Revision = 2;
  canonicalConnectionIssuanceStopRequest req{std::string(kIssuanceStopRequestDomain),
                                             1,
                                             r.Authority.Audience,
                                             r.ConnectionInfoID,
                                             r.RouteHandle,
                                             r.RouteEffectGeneration,
                                             7,
                                             base::NullableBytes(base::Bytes(32, 0x71)),
                                             base::NullableBytes(base::Bytes(32, 0x72))};
  connectionIssuanceStop s;
  s.Reason = "operator_stop";
  s.RequestID = req.RequestID;
  s.IdempotencyKey = req.IdempotencyKey;
  s.RequestBytes = testkit::Must(cspwire::Marshal(req), "stop request");
  const auto digest = base::crypto::Sha256(s.RequestBytes);
  s.RequestSHA256 = base::NullableBytes(base::ByteView(digest.data(), digest.size()));
  s.RouteEffectGeneration = r.RouteEffectGeneration;
  s.ExpectedWholeStateGeneration = 7;
  s.PreparedFromRevision = 1;
  return s;
}

inline connectionIssuancePairedOwner PairedOwnerFor(const connectionIssuanceRecord& r) {
  connectionIssuancePairedOwner o;
  o.ProcessBootID = r.ProcessBootID;
  o.StreamID = base::Bytes(32, 0x81);
  o.SessionID = base::Bytes(32, 0x82);
  o.AttachmentID = base::Bytes(32, 0x83);
  o.AttachmentEpoch = 1;
  o.OwnerEpoch = r.OwnerEpoch;
  return o;
}

// `r` in `state` with the evidence the state calls for.
inline connectionIssuanceRecord InState(connectionIssuanceRecord r, std::string_view state) {
  r.State = std::string(state);
  if (state == kIssuanceStatePaired) r.PairedOwner = PairedOwnerFor(r);
  if (state == kIssuanceStateStopPrepared || state == kIssuanceStateStopConflict ||
      state == kIssuanceStateStopOutcomeUnknown)
    r.Stop = StopFor(r);
  return r;
}

}  // namespace cspcompanionrecords::issuancetesting
