// Test support for the login flow (tests and benchmarks only): a real vault
// holding one enrollment, the manager's configuration for it, signed intents
// of the enrolled controller, a store that answers every intent with the
// vault's resolution, and a stepper that plays the controller's half of a
// login directly against a Manager (testkit::LoginDriver's messages, sealed
// and opened by its channel end).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ed25519.h"
#include "companion/csploginflow/manager.h"
#include "companion/csploginflow/session.h"
#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "testkit/error_assert.h"
#include "testkit/login_driver.h"

namespace csploginflow {

// Reads the manager's tables.
class ManagerTestPeer {
 public:
  static std::size_t Sessions(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.sessions_.size();
  }
  static std::size_t Intents(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.intents_.size();
  }
  // Holds a session's lock while `during` runs (a step busy in a slow call).
  static void WithSessionLocked(Manager& m, const OfferID& offer,
                                const std::function<void()>& during) {
    std::shared_ptr<Manager::Session> s;
    {
      std::lock_guard lock(m.mu_);
      s = m.sessions_.at(offer);
    }
    std::lock_guard lock(s->mu);
    during();
  }
  // The session's copies of the record's secrets.
  static std::pair<std::size_t, std::size_t> RecordSecrets(Manager& m, const OfferID& offer) {
    std::shared_ptr<Manager::Session> s;
    {
      std::lock_guard lock(m.mu_);
      s = m.sessions_.at(offer);
    }
    std::lock_guard lock(s->mu);
    return {s->record.RegistrationRecord.size(), s->record.ServerSetupSecret.size()};
  }
  // Everything an ended session must have let go of, as bytes and objects still held.
  struct Held {
    std::size_t recordSecrets = 0;  // registration record and server setup
    std::size_t keys = 0;           // direction and confirmation keys
    bool opaque = false, channel = false, handoff = false;
  };
  static Held Secrets(Manager& m, const OfferID& offer) {
    std::shared_ptr<Manager::Session> s;
    {
      std::lock_guard lock(m.mu_);
      s = m.sessions_.at(offer);
    }
    std::lock_guard lock(s->mu);
    const csplogin::Derived& d = s->derived;
    return {s->record.RegistrationRecord.size() + s->record.ServerSetupSecret.size(),
            d.InitiatorToResponder.size() + d.ResponderToInitiator.size() +
                d.AgentConfirmation.size() + d.CompanionConfirmation.size(),
            s->opaque != nullptr, s->channel != nullptr, s->handoff != nullptr};
  }
};

namespace testing_util {

inline BindingRecord CopyRecord(const BindingRecord& r) { return cloneRecord(r); }

// Answers every intent with a copy of one resolution (optionally changed),
// and keeps or refuses commits. Thread-safe.
class CachedStore final : public Store {
 public:
  explicit CachedStore(const Resolution& r) : record_(cloneRecord(r.Record)), plan_(r.Plan) {}

  base::Result<Resolution> Resolve(const csplogin::LoginIntentBody&, base::ByteView,
                                   base::WallTime) override {
    resolves.fetch_add(1);
    if (onResolve) onResolve();
    std::lock_guard lock(mu_);
    Resolution r{cloneRecord(record_), plan_};
    return r;
  }
  base::Error CommitChannel(const DurableCommit& c) override {
    std::lock_guard lock(mu_);
    commits.push_back(c);
    if (commit) return commit(c);
    return {};
  }
  void ChangePlan(const std::function<void(ChannelPlan&)>& change) {
    std::lock_guard lock(mu_);
    change(plan_);
  }

  std::function<base::Error(const DurableCommit&)> commit;  // none: accepted
  std::function<void()> onResolve;
  std::atomic<int> resolves{0};
  std::vector<DurableCommit> commits;

 private:
  std::mutex mu_;
  BindingRecord record_;
  ChannelPlan plan_;
};

// A status-2 coordinator that prepares retry material bound to the core it is
// given (or to a changed one) and records what it was asked.
class FakeStatus2Coordinator final : public Status2Coordinator {
 public:
  base::Result<csppostjoin::PreparedStatus2Reconciliation> PrepareStatus2(
      const base::Context&, base::ByteView attachmentID, base::ByteView core,
      base::WallTime) override {
    prepared.push_back(base::ToBytes(attachmentID));
    if (prepareError) return base::Fail(prepareError);
    auto state = std::make_shared<csppostjoin::preparedStatus2State>();
    state->core = base::ToBytes(core);
    if (changeCore) state->core.back() ^= 1;
    state->retryCapabilitySHA256.fill(0xCA);
    state->release = csppostjoin::newVerifiedRelease(base::Bytes(40, 0xB0), base::Bytes(90, 0xE1),
                                                     base::Bytes(32, 0x5A));
    state->waitingObservation = base::Bytes(60, 0x0B);
    return csppostjoin::PreparedStatus2Reconciliation(std::move(state));
  }
  base::Error PublishStatus2(const base::Context&, base::ByteView attachmentID,
                             const csppostjoin::PreparedStatus2Reconciliation&,
                             base::ByteView reconciliation, base::WallTime) override {
    published.push_back(base::ToBytes(attachmentID));
    messages.push_back(base::ToBytes(reconciliation));
    return publishError;
  }

  bool changeCore = false;
  base::Error prepareError, publishError;
  std::vector<base::Bytes> prepared, published, messages;
};

// The enrolled controller's half of one login, step by step against a Manager.
class ControllerSteps {
 public:
  ControllerSteps(const testkit::VaultEnrollment& e, csplogin::LoginIntentBody intent)
      : driver(e.fx.agentKey.privateKey.view(), std::move(intent), e.fx.companionKey.publicKey,
               e.enrollAgent->binding(), e.password) {}

  base::Error Accept(Manager& m, base::WallTime now) {
    auto intent = driver.Intent();
    if (!intent) return intent.error();
    auto accepted = m.AcceptIntent(*intent, now);
    if (!accepted) return accepted.error();
    summary = accepted->Summary;
    offer = summary.OfferID;
    return driver.AcceptOffer(accepted->Offer);
  }
  base::Error Opaque(Manager& m, base::WallTime now) {
    auto ke1 = driver.KE1();
    if (!ke1) return ke1.error();
    auto ke2 = m.ConsumeKE1(offer, *ke1, now);
    if (!ke2) return ke2.error();
    auto ke3 = driver.KE3(*ke2);
    if (!ke3) return ke3.error();
    return m.ConsumeKE3(offer, *ke3, now);
  }
  base::Error Bind(Manager& m, base::WallTime now) {
    auto sealed = SealOf(driver.AgentBind());
    if (!sealed) return sealed.error();
    auto bc = m.ReceiveAgentBind(offer, *sealed, now);
    if (!bc) return bc.error();
    auto opened = driver.Channel()->Open(*bc);
    if (!opened) return opened.error();
    return driver.ReadCompanionBind(opened->view());
  }
  base::Result<csplogin::ReconciliationBody> Finish(
      Manager& m, base::WallTime now, const base::Context& ctx = base::Context::Background()) {
    auto sealed = SealOf(driver.AgentFinished());
    if (!sealed) return base::Fail(sealed.error());
    auto r = m.ReceiveAgentFinishedContext(ctx, offer, *sealed, now);
    if (!r) return base::Fail(r.error());
    auto opened = driver.Channel()->Open(*r);
    if (!opened) return base::Fail(opened.error());
    return driver.ReadReconciliation(opened->view());
  }
  base::Error Ready(Manager& m, base::WallTime now) {
    auto y = m.ConfirmLocalY(offer, true, now);
    if (!y) return y.error();
    auto opened = driver.Channel()->Open(*y);
    if (!opened) return opened.error();
    auto ready = driver.ReadReady(opened->view());
    return ready ? base::Error() : ready.error();
  }
  base::Result<csplogin::CommittedBody> Commit(Manager& m, base::WallTime now) {
    auto sealed = SealOf(driver.AgentAck());
    if (!sealed) return base::Fail(sealed.error());
    auto c = m.ReceiveAgentAckAndCommit(offer, *sealed, now);
    if (!c) return base::Fail(c.error());
    auto opened = driver.Channel()->Open(*c);
    if (!opened) return base::Fail(opened.error());
    return driver.ReadCommitted(opened->view());
  }
  // Every step up to the committed message.
  base::Result<csplogin::CommittedBody> ToCommitted(Manager& m, base::WallTime now) {
    if (base::Error err = Accept(m, now)) return base::Fail(err);
    if (base::Error err = Opaque(m, now)) return base::Fail(err);
    if (base::Error err = Bind(m, now)) return base::Fail(err);
    auto r = Finish(m, now);
    if (!r) return base::Fail(r.error());
    if (base::Error err = Ready(m, now)) return base::Fail(err);
    return Commit(m, now);
  }

  testkit::LoginDriver driver;
  OfferSummary summary;
  OfferID offer{};

 private:
  base::Result<base::Bytes> SealOf(base::Result<base::Bytes> plaintext) {
    if (!plaintext) return base::Fail(plaintext.error());
    return driver.Channel()->Seal(*plaintext);
  }
};

// One enrollment in a real vault, the manager configuration for it and its
// vault resolution.
class LoginFlowTest : public cspsupervisor::testing_util::LoginVaultTest {
 public:
  void SetUp() override {
    LoginVaultTest::SetUp();
    Enroll();
    now = At(2000);
    auto r = login.Resolve(e.LoginIntent(), Boot(), now);
    ASSERT_TRUE(r) << r.error();
    resolution.emplace(Resolution{cloneRecord(r->Record), r->Plan});
    cached = std::make_unique<CachedStore>(*resolution);
  }

  Config ManagerConfig(Store* store = nullptr) {
    Config c;
    c.Companion = e.companion;
    c.CompanionPrivate = e.fx.companionKey.privateKey.view();
    std::copy(e.boot.begin(), e.boot.end(), c.BootGeneration.begin());
    c.MaximumPending = 4;
    c.Store = store ? store : cached.get();
    return c;
  }
  std::shared_ptr<Manager> NewManager(Config c) {
    auto m = New(c);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : nullptr;
  }

  // The enrolled controller's intent, issued at `issued` (Unix ms) with the
  // identifier byte `id`; the same intent as e.LoginIntent() otherwise.
  csplogin::LoginIntentBody IntentAt(std::int64_t issued, std::uint8_t id = 0x1A) const {
    csplogin::LoginIntentBody i = e.LoginIntent();
    i.LoginIntentID = base::NullableBytes(base::Bytes(32, id));
    i.IssuedAtMS = static_cast<std::uint64_t>(issued);
    i.ExpiresAtMS = i.IssuedAtMS + 300000;
    return i;
  }
  base::Bytes Signed(const csplogin::LoginIntentBody& body) const {
    auto encoded = ASSERT_VALUE(cspwire::Marshal(body));
    auto sig = ASSERT_VALUE(base::crypto::Ed25519Sign(
        e.fx.agentKey.privateKey.view(),
        cspwire::signedBytes(base::AsBytes(csplogin::kLoginIntentSigningLabel), encoded)));
    return ASSERT_VALUE(
        cspwire::Marshal(cspwire::Envelope{encoded, base::Bytes(sig.begin(), sig.end())}));
  }
  std::int64_t NowMS() const { return ASSERT_VALUE(now.UnixMillis()); }
  base::WallTime Ms(std::int64_t ms) const { return base::WallTime::FromUnixMillis(ms); }

  base::WallTime now;
  std::optional<Resolution> resolution;
  std::unique_ptr<CachedStore> cached;
};

}  // namespace testing_util
}  // namespace csploginflow
