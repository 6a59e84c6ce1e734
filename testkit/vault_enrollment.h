// A complete enrollment through the companion's real path, for tests and
// benchmarks of what the supervisor's vault keeps afterwards: the join
// fixture's controller joins (cspjoinflow), the companion enrollment flow
// (cspenrollflow) runs over the vault-backed enrollment supervisor
// (cspenrollvault) and the supervisor's vault persistence, and the
// controller's enrollment agent answers every step. The enrollment ends
// "AUTHORIZED_AWAITING_CHANNEL" (acknowledged),
// "AUTHORIZED_AWAITING_AGENT_ACK" (stopped before the acknowledgement) or
// "CONSENT_CONFIRMED_PENDING_ENROLMENT" with the registration exchange stored
// (the agent's upload never arrives).
//
// Header-only like join_manager.h: its users link cspenrollvault,
// cspjoinflow and cspsupervisor. Not thread-safe.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/testing/manual_clock.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspenrollvault/vault_supervisor.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/csplogin/login.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspwire/join.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/join_manager.h"
#include "testkit/must.h"

namespace testkit {

class VaultEnrollment {
 public:
  // The points at which a run may hand control to the test (to stop or kill
  // the companion there).
  enum class Step { kAfterConsent, kAfterReceipt };
  // What the run does: the whole enrollment, stop before the controller's
  // acknowledgement, or stop once the agent made its upload without sending it.
  enum class Until { kAcknowledged, kReceipt, kRegistration };

  VaultEnrollment() { Init(); }
  // A join issued at joinedAtMS whose companion is `key` under `binding`'s
  // display name, generation and registration time; its realm and public ID
  // are the fixture's ("test.realm", 123456789), as a trust factory
  // companion's are.
  VaultEnrollment(std::uint64_t joinedAtMS, const base::crypto::Ed25519KeyPair& key,
                  const cspidentity::Binding& binding)
      : fx(joinedAtMS) {
    fx.companionKey = {key.privateKey.Clone(), key.publicKey};
    const auto fingerprint = TESTKIT_MUST(cspwire::JoinFingerprint(key.publicKey));
    fx.offer.CompanionPublicKey = base::NullableBytes(base::ByteView(key.publicKey));
    fx.offer.CompanionFingerprint = base::NullableBytes(base::ByteView(fingerprint));
    fx.offer.CompanionDisplayName = binding.DisplayName;
    fx.offer.CompanionGeneration = binding.Generation;
    fx.offer.CompanionRegisteredAtMS = binding.RegisteredAtMS;
    Init();
  }

 private:
  void Init() {
    issued = static_cast<std::int64_t>(fx.intent.IssuedAtMS);
    now = base::WallTime::FromUnixMillis(issued + 1000);
    wall.Set(now);
    companion = fx.CompanionBinding();
    agent = fx.AgentBinding();
    auto identity =
        TESTKIT_MUST(cspopaque::EncodeServerIdentity(fx.intent.Realm, companion.Fingerprint));
    setup = TESTKIT_MUST(
        cspopaque::GenerateServerSetup(fx.intent.Realm, companion.Fingerprint, identity, 1));
    attachment.fill(0xA7);
    request.CanonicalGrant = base::Bytes{'g', 'r', 'a', 'n', 't'};
  }

 public:
  // The attachment supervisor's local consent for the join, as it prepares it:
  // authorized at the enrollment's time, valid for a day.
  cspenrollvault::ConsentPreparer Consents() {
    return
        [this](
            base::ByteView id, const cspsupervisor::ConsentRequest&,
            const cspenroll::EnrollmentConsent& t) -> base::Result<cspsupervisor::PreparedConsent> {
          cspsupervisor::PreparedConsent p;
          cspsupervisor::ConsentRecord& r = p.Record;
          r.Domain = std::string(cspsupervisor::kConsentRecordDomain);
          r.AttachmentID = base::NullableBytes(id);
          r.BootGeneration = t.BootGeneration;
          r.ControllerName = agent.DisplayName;
          r.ControllerIdentity = agent.Fingerprint;
          r.EndpointIdentity = base::NullableBytes(base::Bytes(32, 0x44));
          r.CompanionIdentity = companion.Fingerprint;
          r.Profile = "maintenance";
          r.RequestedGrantHash = base::NullableBytes(base::Bytes(32, 0x66));
          r.EffectiveCapabilities = capabilities;
          r.GrantVersion = 3;
          r.Workspace = "default";
          r.Quota = {4, 16, 1048576, 67108864};
          r.PrivilegeLevel = "standard";
          r.Lifetime = "bounded";
          r.AuthorizationExpiryMS = static_cast<std::uint64_t>(issued) + 86400000;
          r.IdleWindowMS = 600000;
          r.ReconnectWindowMS = 300000;
          r.ResumptionWindowMS = 900000;
          r.SupervisorRights = {"status"};
          r.Classifications = classifications;
          r.GrantHash = t.EffectiveGrantDigest;
          r.TranscriptHash = t.TranscriptHash;
          auto authorizedAt = now.UnixMillis();
          if (!authorizedAt) return base::Fail(authorizedAt.error());
          r.AuthorizedAtMS = static_cast<std::uint64_t>(*authorizedAt);
          r.Realm = cspidentity::Realm(fx.intent.Realm);
          r.ControllerPublicID = agent.PublicID;
          r.CompanionPublicID = companion.PublicID;
          r.CompanionName = companion.DisplayName;
          auto encoded = cspwire::Marshal(r);
          if (!encoded) return base::Fail(encoded.error());
          p.Encoded = std::move(*encoded);
          p.Hash = cspsupervisor::consentRecordDigest(p.Encoded);
          std::copy_n(r.GrantHash.begin(), 32, p.Effective.GrantHash.begin());
          std::copy_n(r.TranscriptHash.begin(), 32, p.Effective.TranscriptHash.begin());
          std::copy_n(id.begin(), 32, p.Audit.AttachmentID.begin());
          p.Audit.Action = std::string(cspsupervisor::kAuditAuthorized);
          p.Audit.At = now;
          return p;
        };
  }

  // The join and the enrollment over `persistence`; `at` runs at each step
  // reached. An empty error when it ran as far as `until`.
  base::Error Enroll(cspsupervisor::EnrollmentPersistence& persistence,
                     Until until = Until::kAcknowledged, const std::function<void(Step)>& at = {}) {
    const cspjoinflow::Time joinNow = cspjoinflow::Time::FromUnixNanos(issued * 1000000);
    manager = NewJoinManager(fx, base::ByteView(boot.data(), boot.size()));
    join = std::make_unique<JoinAgent>(fx.agentKey.privateKey.view(), fx.intent);
    auto intent = join->Intent();
    if (!intent) return intent.error();
    auto accepted = manager->AcceptIntent(*intent, agent, grant, joinNow);
    if (!accepted) return accepted.error();
    if (auto e = join->AcceptOffer(accepted->Offer)) return e;
    auto id = accepted->Summary.OfferID;
    auto message1 = join->NoiseMessage1();
    if (!message1) return message1.error();
    auto noise = manager->ConsumeNoiseMessage1(id, *message1, joinNow);
    if (!noise) return noise.error();
    if (auto e = join->ReadNoiseMessage2(noise->Message2)) return e;
    auto agentBind = join->AgentBind();
    if (!agentBind) return agentBind.error();
    auto bind = manager->VerifyAgentBind(id, *agentBind, joinNow);
    if (!bind) return bind.error();
    if (auto e = join->ReadCompanionBind(*bind)) return e;
    auto finished = join->AgentFinished();
    if (!finished) return finished.error();
    auto ready = manager->VerifyAgentFinished(id, *finished, joinNow);
    if (!ready) return ready.error();
    if (auto e = join->ReadCompanionReady(*ready)) return e;
    auto agentReadyAck = join->AgentReadyAck();
    if (!agentReadyAck) return agentReadyAck.error();
    auto readyAck = manager->VerifyAgentReadyAck(id, *agentReadyAck, joinNow);
    if (!readyAck) return readyAck.error();
    if (auto e = manager->ConfirmSASAndLocalY(id, readyAck->SAS, "numeric_comparison", joinNow))
      return e;
    auto ctx = manager->TakeEnrollmentContext(id, joinNow);
    if (!ctx) return ctx.error();

    supervisor = std::make_unique<cspenrollvault::VaultEnrollmentSupervisor>(
        persistence, Consents(), attachment, boot, wall);
    cspenrollflow::CompanionConfig c;
    c.Context = std::move(*ctx);
    c.Supervisor = supervisor.get();
    c.AttachmentID = attachment;
    c.Agent = agent;
    c.Companion = companion;
    c.CompanionPrivate = fx.companionKey.privateKey.Clone();
    c.ServerSetup.PublicBytes = setup.PublicBytes;
    c.ServerSetup.SecretBytes = setup.SecretBytes.Clone();
    c.ServerSetup.ID = setup.ID;
    c.CredentialGeneration = generation;
    if (Configure) Configure(c);
    auto flow = cspenrollflow::Companion::New(std::move(c));
    if (!flow) return flow.error();
    enrollAgent = std::make_unique<EnrollAgent>(password, agent, companion, join->TranscriptHash(),
                                                join->Keys().AgentConfirmation.view());

    auto consent = (*flow)->Begin(now, request);
    if (!consent) return consent.error();
    if (at) at(Step::kAfterConsent);
    auto sealedRequest = enrollAgent->AnswerConsent(*join, *consent);
    if (!sealedRequest) return sealedRequest.error();
    auto response = (*flow)->ReceiveRegistrationRequest(*sealedRequest, now);
    if (!response) return response.error();
    auto sealedUpload = enrollAgent->AnswerResponse(*join, *response);
    if (!sealedUpload) return sealedUpload.error();
    if (until == Until::kRegistration) return {};
    auto receipt = (*flow)->ReceiveRegistrationUpload(*sealedUpload, now);
    if (!receipt) return receipt.error();
    if (at) at(Step::kAfterReceipt);
    auto sealedAck = enrollAgent->AnswerReceipt(*join, *receipt);
    if (!sealedAck) return sealedAck.error();
    if (until == Until::kReceipt) return {};
    return (*flow)->ReceiveAuthorizedAck(*sealedAck, now);
  }

  // A login intent of the enrolled controller with no hints and no recovery
  // reference (after Enroll).
  csplogin::LoginIntentBody LoginIntent() const {
    const cspenroll::EnrollmentConsent& consent = enrollAgent->consent();
    csplogin::LoginIntentBody i;
    i.Version = 1;
    i.Profile = std::string(csplogin::kLoginProfile);
    i.Suite = std::string(csplogin::kLoginSuite);
    i.Realm = fx.intent.Realm;
    i.LoginIntentID = base::NullableBytes(base::Bytes(32, 0x1A));
    i.IssuedAtMS = static_cast<std::uint64_t>(issued) + 2000;
    i.ExpiresAtMS = i.IssuedAtMS + 120000;
    i.CompanionPublicID = fx.intent.CompanionPublicID;
    i.AgentPublicID = fx.intent.AgentPublicID;
    i.AgentDisplayName = fx.intent.AgentDisplayName;
    i.AgentPublicKey = base::NullableBytes(base::ByteView(fx.agentKey.publicKey));
    i.AgentFingerprint = fx.intent.AgentFingerprint;
    i.AgentNonce = base::NullableBytes(base::Bytes(32, 0x1B));
    i.LoginHandle = consent.LoginHandle;
    i.RequestedGrantDigest = consent.EffectiveGrantDigest;
    i.AttachmentHint = base::NullableBytes::Empty();
    i.RecoveryEnrollmentID = base::NullableBytes::Empty();
    i.RecoveryCommitNonce = base::NullableBytes::Empty();
    i.RecoveryReceiptHash = base::NullableBytes::Empty();
    i.ChannelSlotHint = base::NullableBytes::Empty();
    return i;
  }

  // The same with the recovery reference of this enrollment.
  csplogin::LoginIntentBody RecoveryIntent() const {
    csplogin::LoginIntentBody i = LoginIntent();
    i.RecoveryEnrollmentID = enrollAgent->consent().EnrollmentID;
    i.RecoveryCommitNonce = enrollAgent->upload().ClientCommitNonce;
    i.RecoveryReceiptHash = base::NullableBytes(base::ByteView(enrollAgent->receiptHash()));
    return i;
  }

  JoinFixture fx;
  std::int64_t issued = 0;
  base::WallTime now;  // the enrollment's time; the acknowledgement deadline is 300 s later
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1)};
  cspidentity::Binding companion, agent;
  base::Bytes grant = base::Bytes(32, 0x33);
  // The grant the local consent records (set before Enroll).
  std::vector<std::string> capabilities{"exec.run", "fs.read"};
  std::vector<cspsupervisor::CapabilityClassification> classifications{
      {"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  cspenrollflow::BootGenerationBytes boot{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  cspopaque::ServerSetup setup;
  cspenrollflow::AttachmentID attachment{};
  std::uint64_t generation = 1;  // the pairing's next credential generation
  cspsupervisor::ConsentRequest request;
  base::Bytes password = base::ToBytes(std::string_view("correct horse"));
  // Adjusts the flow's configuration before the flow is made (a post-join run).
  std::function<void(cspenrollflow::CompanionConfig&)> Configure;

  std::unique_ptr<cspjoinflow::Manager> manager;
  std::unique_ptr<JoinAgent> join;
  std::unique_ptr<cspenrollvault::VaultEnrollmentSupervisor> supervisor;
  std::unique_ptr<EnrollAgent> enrollAgent;
};

}  // namespace testkit
