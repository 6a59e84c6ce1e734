// A scene for tests of the maintenance continuation store and its callers:
// a store on a manual continuous clock with a fake source claimant, a valid
// signed agent intent for the bounded maintenance grant, a product
// connection whose publication a test can end, and prepare requests built
// from these. Wall time is the scene's `now`, moved by the tests themselves.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsupervisor/consent_records.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/fake_maintenance_source_claimant.h"
#include "testkit/join_fixture.h"

namespace cspsessionhosts::testing {

inline constexpr std::int64_t kContinuationNowMS = 1767225600000;  // 2026-01-01

inline std::string MaintenancePolicyDocument(std::int64_t remainingMS = 28800000) {
  return R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"CONFIRM_ACTIONS",)"
         R"("operations":["companion_exec_run","session_status"],"functions":["companion_exec_run"],)"
         R"("all_actions":true,"remaining_ms":)" +
         std::to_string(remainingMS) + R"(,"remaining_actions":10})";
}

struct ContinuationScene {
  ContinuationScene()
      : clock(std::make_shared<continuous::ManualClock>(std::int64_t{5} * 3600 * 1000000000)),
        store(clock),
        claimant(std::make_shared<testkit::FakeMaintenanceSourceClaimant>()),
        join(static_cast<std::uint64_t>(kContinuationNowMS)),
        owner(base::WithCancel(base::Context::Background())),
        active(std::make_shared<cspcompanionrecords::activeProductConnection>()) {
    auto grant = cspsupervisor::EffectiveGrantDigest(maintenanceCanonicalGrant());
    join.intent.RequestedGrantDigest = base::Bytes(grant->begin(), grant->end());
    publishedDigest = base::crypto::Sha256(base::AsBytes("connection information envelope"));
    store.installClaimant(claimant);
  }
  ~ContinuationScene() { owner.cancel(); }

  base::WallTime now = base::WallTime::FromUnixMillis(kContinuationNowMS);

  // The signed intent of variant i (its own intent id).
  base::Bytes Intent(int i = 0) {
    join.intent.IntentID = base::Bytes(32, static_cast<std::uint8_t>(i + 1));
    return join.IntentEnvelope();
  }
  maintenanceDigest IntentDigest(int i = 0) { return base::crypto::Sha256(Intent(i)); }

  // A canonical 32-byte token of variant i.
  static std::string Token(int i) {
    return base::EncodeBase64url(base::Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
  }
  // A canonical source generation of variant i.
  static std::string Generation(int i) {
    std::string g(32, '0');
    std::string tail = std::to_string(i);
    g.replace(32 - tail.size(), tail.size(), tail);
    return g;
  }

  // A prepare request of variant i: source "source-<i>", expiry in 100 s.
  maintenanceContinuationPrepareRequest Request(int i = 0) {
    maintenanceContinuationPrepareRequest r;
    r.handoverAttempt = Token(i);
    r.sourceSessionID = "source-" + std::to_string(i);
    r.sourceGeneration = Generation(i);
    r.sourceExpiryMS = kContinuationNowMS + 100000;
    r.signedIntent = base::EncodeBase64url(Intent(i));
    r.connectionInfoSHA256 = base::ToHex(publishedDigest);
    auto doc = MaintenancePolicyDocument();
    r.policy = base::Bytes(doc.begin(), doc.end());
    return r;
  }
  static maintenanceDigest RequestDigest(int i) {
    return base::crypto::Sha256(base::AsBytes("prepare message " + std::to_string(i)));
  }

  maintenancePublicationBinding Publication() {
    return {active, publishedDigest, [this] { return current.load(); }};
  }

  base::Result<maintenanceDigest> Prepare(int i = 0) {
    return Prepare(Request(i), RequestDigest(i));
  }
  base::Result<maintenanceDigest> Prepare(const maintenanceContinuationPrepareRequest& r,
                                          const maintenanceDigest& requestDigest) {
    return target->prepare(now, owner.ctx, r, requestDigest, join.CompanionBinding(),
                           Publication());
  }

  maintenanceReservation Reserve(int i = 0) {
    return target->reserve(Intent(i), now, active, join.AgentBinding());
  }

  // A prepared, reserved, enrollment-claimed continuation of variant i.
  std::shared_ptr<maintenanceContinuation> Enrolled(int i = 0) {
    if (!Prepare(i)) return nullptr;
    auto r = Reserve(i);
    if (!r.continuation || target->claim(owner.ctx, r.continuation, "enrollment", ""))
      return nullptr;
    return r.continuation;
  }

  // A consent that may be bound: it expires 50 s from now.
  cspsupervisor::EffectiveConsent Consent() const {
    cspsupervisor::EffectiveConsent c;
    c.GrantHash = *cspsupervisor::EffectiveGrantDigest(maintenanceCanonicalGrant());
    c.GrantVersion = kMaintenanceGrantVersion;
    c.TranscriptHash.fill(0x77);
    c.AuthorizationExpiry = base::WallTime::FromUnixMillis(kContinuationNowMS + 50000);
    c.ConsentRecordHash.fill(0x66);
    return c;
  }
  static cspsupervisor::AttachmentID Attachment(int i = 0) {
    cspsupervisor::AttachmentID a{};
    a.fill(static_cast<std::uint8_t>(0xa0 + i));
    return a;
  }

  std::shared_ptr<continuous::ManualClock> clock;
  maintenanceContinuationStore store;
  // The store the helpers act on: the scene's own, or a runtime's.
  maintenanceContinuationStore* target = &store;
  std::shared_ptr<testkit::FakeMaintenanceSourceClaimant> claimant;
  testkit::JoinFixture join;
  base::CancelableContext owner;
  std::shared_ptr<cspcompanionrecords::activeProductConnection> active;
  maintenanceDigest publishedDigest{};
  std::atomic<bool> current{true};
};

}  // namespace cspsessionhosts::testing
