#include "companion/cspcompanionrecords/customer_runtime_application.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "companion/cspcustomeraccess/initialization.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/runtime_initialization_peer.h"

namespace cspcompanionrecords {
namespace {

using attachsupervisor::BindingSnapshot;
using cspcustomeraccess::ErrProofRejected;
using cspcustomeraccess::testing::Fill;
using cspcustomeraccess::testing::kT0;
using testing::ChannelWorld;
using testing::Filled;
using testing::JoinWorld;
using testing::Reader;
using testing::VectorSnapshot;

std::map<std::string, std::string> Vectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionrecords/testdata/native_binding_vector.txt");
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

// ---- native binding digest and renewal answer -------------------------------------

TEST(CustomerNativeBindingDigest, KnownAnswersAndGenerations) {
  auto vectors = Vectors();
  ASSERT_EQ(vectors.size(), 5u);
  auto hex = [](const Digest& d) { return base::ToHex(d); };
  EXPECT_EQ(hex(ASSERT_VALUE(customerNativeBindingDigest(VectorSnapshot()))), vectors["base"]);
  EXPECT_EQ(hex(ASSERT_VALUE(customerNativeBindingDigest(VectorSnapshot(8)))),
            vectors["grant_version_8"]);
  EXPECT_EQ(hex(ASSERT_VALUE(customerNativeBindingDigest(VectorSnapshot(1, 1)))),
            vectors["expiry_1ms"]);
  // Another channel generation of the same slot binds the same.
  auto later = VectorSnapshot();
  later.ChannelGeneration = 9;
  EXPECT_EQ(ASSERT_VALUE(customerNativeBindingDigest(later)),
            ASSERT_VALUE(customerNativeBindingDigest(VectorSnapshot())));
}

TEST(CustomerNativeBindingDigest, RefusesIncompleteSnapshots) {
  struct Row {
    const char* name;
    std::function<void(BindingSnapshot&)> bend;
  };
  const Row rows[] = {
      {"attachment", [](auto& s) { s.AttachmentID = {}; }},
      {"consent record hash", [](auto& s) { s.ConsentRecordHash = {}; }},
      {"effective grant hash", [](auto& s) { s.EffectiveGrantHash = {}; }},
      {"boot generation", [](auto& s) { s.BootGeneration = {}; }},
      {"slot", [](auto& s) { s.ChannelSlotID = {}; }},
      {"grant version 0", [](auto& s) { s.GrantVersion = 0; }},
      {"no expiry", [](auto& s) { s.AuthorizationExpiry = base::WallTime(); }},
      {"expiry at the epoch",
       [](auto& s) { s.AuthorizationExpiry = base::WallTime::FromUnixMillis(0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = VectorSnapshot();
    row.bend(s);
    EXPECT_RESULT_ERROR(customerNativeBindingDigest(s), ErrProofRejected);
  }
}

TEST(CustomerRuntimeLeaseResponse, KnownAnswer) {
  const std::string response = customerRuntimeLeaseResponse("a.lease.text");
  const std::string hash = Vectors()["lease_response"];
  EXPECT_EQ(hash.size(), 43u);
  EXPECT_EQ(response, R"({"lease_sha256":")" + hash + "\"}");
  EXPECT_EQ(customerRuntimeLeaseResponse("a.lease.text"), response);
}

// ---- bound target commit -------------------------------------------------------------

TEST(BoundTargetCommit, SignsWhatTheControllerChecks) {
  ChannelWorld w;
  auto envelope = ASSERT_VALUE(w.Commit());
  auto payload =
      ASSERT_VALUE(w.admission->reserved.VerifyTargetCommit(envelope, w.join.rt.Bounds()));
  EXPECT_TRUE(payload.AgentAllowed);
  EXPECT_EQ(payload.Media, "interactive");
  EXPECT_EQ(payload.NativeBindingSHA256,
            base::EncodeBase64url(ASSERT_VALUE(customerNativeBindingDigest(w.committed.Snapshot))));
  // The effect lease was held for the signature and released after it.
  EXPECT_EQ(w.ports->resolver->acquired.load(), 1);
  EXPECT_EQ(w.ports->resolver->released.load(), 1);
}

TEST(BoundTargetCommit, MismatchTable) {
  struct Row {
    const char* name;
    std::function<void(ChannelWorld&)> bend;
    bool beforeSupervisor;  // refused before the supervisor is asked
  };
  const Row rows[] = {
      // The admission holds the same binding, so only the kind itself refuses it.
      {"a mobile-kind controller",
       [](ChannelWorld& w) {
         w.join.controller.Kind = "mobile";
         w.admission->controller.Kind = "mobile";
       },
       true},
      {"a wrong key pair", [](ChannelWorld& w) { w.privateKey = w.PrivateKeyOf("controller"); },
       true},
      {"a short private key", [](ChannelWorld& w) { w.privateKey.resize(32); }, true},
      {"another controller than the reservation's",
       [](ChannelWorld& w) {
         w.join.controller = w.join.rt.trust.Identity("other", "agent", "test.realm", 987654321,
                                                      "Helper", 1, kT0 * 1000 - testing::kDayMS);
       },
       true},
      {"a companion binding of another kind",
       [](ChannelWorld& w) { w.join.connection->companion.Kind = "agent"; }, true},
      // Admission and supervisor agree on the other controller: only the
      // reservation's key digest refuses it.
      {"a controller the reservation does not name",
       [](ChannelWorld& w) {
         auto other = w.join.rt.trust.Identity("other", "agent", "test.realm", 987654321, "Helper",
                                               1, kT0 * 1000 - testing::kDayMS);
         w.join.controller = other;
         w.admission->controller = other;
         std::copy(other.Fingerprint.begin(), other.Fingerprint.end(),
                   w.ports->connected->Proposal.ControllerIdentity.begin());
         w.ports->connected->Proposal.ControllerPublicID = other.PublicID;
       },
       true},
      {"record not committed", [](ChannelWorld& w) { w.ports->record.committed = false; }, true},
      {"record without admission", [](ChannelWorld& w) { w.ports->record.admission = nullptr; },
       true},
      {"grant hash changed after commit",
       [](ChannelWorld& w) { w.ports->connected->Consent.GrantHash = Fill(0x99); }, false},
      {"transcript mismatch",
       [](ChannelWorld& w) { w.ports->connected->Consent.TranscriptHash = Fill(0x98); }, false},
      {"consent record hash",
       [](ChannelWorld& w) { w.ports->connected->Consent.ConsentRecordHash = Fill(0x97); }, false},
      {"grant version", [](ChannelWorld& w) { w.ports->connected->Consent.GrantVersion = 8; },
       false},
      {"controller identity",
       [](ChannelWorld& w) { w.ports->connected->Proposal.ControllerIdentity = Fill(0x96); },
       false},
      {"controller public ID",
       [](ChannelWorld& w) {
         w.ports->connected->Proposal.ControllerPublicID = cspidentity::PublicID(111111111);
       },
       false},
      {"realm",
       [](ChannelWorld& w) {
         w.ports->connected->Proposal.Realm = cspidentity::Realm("other.realm");
       },
       false},
      {"companion identity",
       [](ChannelWorld& w) { w.ports->connected->Consent.CompanionIdentity = Fill(0x95); }, false},
      {"companion public ID",
       [](ChannelWorld& w) {
         w.ports->connected->Consent.CompanionPublicID = cspidentity::PublicID(222222222);
       },
       false},
      {"no connected attachment", [](ChannelWorld& w) { w.ports->connected.reset(); }, false},
      {"effect lease of another generation",
       [](ChannelWorld& w) { w.ports->resolver->snapshot.ChannelGeneration = 2; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelWorld w;
    row.bend(w);
    EXPECT_RESULT_ERROR(w.Commit(), ErrProofRejected);
    if (row.beforeSupervisor) {
      EXPECT_EQ(w.ports->snapshots.load(), 0);
    }
    EXPECT_EQ(w.ports->resolver->acquired.load(), w.ports->resolver->released.load());
  }
}

TEST(BoundTargetCommit, LocalPolicyWiderThanTheReservationIsRefusedNotNarrowed) {
  JoinWorld probe;
  auto claims = probe.rt.ReservationClaims();
  claims.Set("rights", testkit::TrustFactory::JSONObjectText()
                           .Set("max_streaming_bitrate_kbps", "2500")
                           .Set("file_transfer_allowed", "true")
                           .Set("agent_api_allowed", "false")
                           .Text());
  ChannelWorld w(probe.rt.Reservation(claims));
  EXPECT_RESULT_ERROR(w.Commit(), ErrProofRejected);  // agent use asked, not reserved
  w.reader = Reader(false, "interactive");
  auto envelope = ASSERT_VALUE(w.Commit());
  EXPECT_FALSE(ASSERT_VALUE(w.admission->reserved.VerifyTargetCommit(envelope, w.join.rt.Bounds()))
                   .AgentAllowed);
}

TEST(BoundTargetCommit, LocalSessionErrorPassesThrough) {
  ChannelWorld w;
  w.reader = Reader(false, "none");  // no media and no agent use: not a valid policy
  EXPECT_RESULT_ERROR(w.Commit(), cspcustomeraccess::ErrLocalPolicyUnavailable);
  EXPECT_EQ(w.ports->snapshots.load(), 0);
}

TEST(BoundTargetCommit, PendingPolicyOfAnotherJoinIsRefused) {
  ChannelWorld w;
  auto other =
      ASSERT_VALUE(w.join.Join(w.join.rt.Reservation(w.join.rt.ReservationClaims(kT0 + 1))));
  EXPECT_RESULT_ERROR(
      w.runtime.boundTargetCommit(base::Context::Background(), ASSERT_VALUE(other->pendingPolicy()),
                                  w.privateKey, w.Binding()),
      ErrProofRejected);
}

TEST(BoundTargetCommit, InstallationReservation) {
  JoinWorld probe;
  ChannelWorld w(probe.Installation());
  ASSERT_TRUE(w.admission->installation);
  const auto& reserved = w.admission->installation->reserved;
  auto envelope = ASSERT_VALUE(w.runtime.installationTargetCommit(
      base::Context::Background(), w.privateKey, reserved, w.Binding()));
  auto payload = ASSERT_VALUE(reserved.VerifyTargetCommit(envelope, w.join.rt.Bounds()));
  EXPECT_EQ(payload.Media, "interactive");
  // The kinds must agree: a registered policy for this installation channel is refused.
  JoinWorld registered;
  auto other = ASSERT_VALUE(registered.Join(registered.Registered()));
  EXPECT_RESULT_ERROR(w.runtime.customerTargetCommit(base::Context::Background(), w.privateKey,
                                                     other->reserved, w.Binding()),
                      ErrProofRejected);
}

// ---- initialization over a login secure channel ---------------------------------------

TEST(InitializeCustomerApplication, EndToEndWithAControllerPeer) {
  ChannelWorld w;
  auto link = testkit::NewInitializationLink();
  testkit::RuntimeControllerPeer controller(*link.controller, *link.controllerChannel,
                                            std::string(cspcustomeraccess::kInitializationDomain));
  const auto reserved = w.admission->reserved;
  auto done = std::async(std::launch::async, [&] {
    return w.runtime.initializeCustomerApplication(
        base::Context::Background(), link.target.get(), link.targetChannel.get(), w.reader, true,
        w.committed, w.join.connection->companion, w.privateKey);
  });
  auto commit = ASSERT_VALUE(controller.Read());
  EXPECT_EQ(commit.Phase, cspcustomeraccess::kPhaseTargetCommit);
  auto payload =
      ASSERT_VALUE(reserved.VerifyTargetCommit(base::AsString(commit.Body), w.join.rt.Bounds()));
  EXPECT_EQ(payload.Media, "interactive");
  const std::string lease = w.join.rt.Lease(w.join.rt.LeaseClaims());
  ASSERT_TRUE(controller.Send(cspcustomeraccess::kPhaseActiveLease, base::AsBytes(lease)).ok());
  auto ack = ASSERT_VALUE(controller.Read());
  EXPECT_EQ(ack.Phase, cspcustomeraccess::kPhaseActiveAck);
  auto owner = ASSERT_VALUE(done.get());
  ASSERT_TRUE(owner);
  {
    std::lock_guard lock(w.admission->mu);
    EXPECT_TRUE(w.admission->started);
    EXPECT_EQ(w.admission->owner, owner);
    EXPECT_TRUE(w.admission->active);
  }

  // A local session that is lost while the newer lease is checked refuses the renewal.
  auto reads = std::make_shared<int>(0);
  cspcustomeraccess::LocalAccessReader lost =
      [inner = w.reader, reads]() -> base::Result<cspcustomeraccess::LocalSession> {
    if ((*reads)++ > 0) return base::Fail(cspcustomeraccess::ErrLocalPolicyUnavailable);
    return inner();
  };
  EXPECT_RESULT_ERROR(w.runtime.renewCustomerApplication(
                          base::Context::Background(),
                          w.join.rt.Lease(w.join.rt.LeaseClaims(kT0, 60, 2)), w.committed, lost),
                      cspcustomeraccess::ErrLocalPolicyUnavailable);
  EXPECT_EQ(*reads, 2);

  // A renewal answers the hash of the newer lease.
  const std::string newer = w.join.rt.Lease(w.join.rt.LeaseClaims(kT0, 60, 2));
  EXPECT_EQ(ASSERT_VALUE(w.runtime.renewCustomerApplication(base::Context::Background(), newer,
                                                            w.committed, w.reader)),
            customerRuntimeLeaseResponse(newer));

  // A second initialization of the same admission sends nothing.
  auto again = w.runtime.initializeCustomerApplication(
      base::Context::Background(), link.target.get(), link.targetChannel.get(), w.reader, true,
      w.committed, w.join.connection->companion, w.privateKey);
  EXPECT_RESULT_ERROR(again, ErrRuntimeAuthorityUnavailable);
  link.target->Close();
  EXPECT_RESULT_ERROR(controller.Read(), cspwire::ErrFrameHeaderUnavailable);
  owner->Close();
}

TEST(InitializeCustomerApplication, InstallationEndToEndWithAControllerPeer) {
  JoinWorld probe;
  ChannelWorld w(probe.Installation());
  auto link = testkit::NewInitializationLink();
  testkit::RuntimeControllerPeer controller(
      *link.controller, *link.controllerChannel,
      std::string(cspcustomeraccess::kInstallationInitializationDomain));
  const auto reserved = w.admission->installation->reserved;
  auto done = std::async(std::launch::async, [&] {
    return w.runtime.initializeCustomerApplication(
        base::Context::Background(), link.target.get(), link.targetChannel.get(), w.reader, true,
        w.committed, w.join.connection->companion, w.privateKey);
  });
  auto first = ASSERT_VALUE(controller.Read());
  EXPECT_EQ(first.Phase, cspcustomeraccess::kPhaseTargetCommit);
  auto document = ASSERT_VALUE(
      cspcustomeraccess::decodeInstallationTargetInitialization(base::AsString(first.Body)));
  EXPECT_EQ(document.TargetServiceGrant, w.grant->compact);
  EXPECT_TRUE(reserved.VerifyTargetCommit(document.TargetCommit.Text, w.join.rt.Bounds()));
  const std::string lease = w.join.rt.InstallationLease(w.join.rt.InstallationLeaseClaims());
  ASSERT_TRUE(controller.Send(cspcustomeraccess::kPhaseActiveLease, base::AsBytes(lease)).ok());
  auto ack = ASSERT_VALUE(controller.Read());
  EXPECT_EQ(ack.Phase, cspcustomeraccess::kPhaseActiveAck);
  auto owner = ASSERT_VALUE(done.get());
  ASSERT_TRUE(owner);
  EXPECT_EQ(w.prepared.load(), 1);
  EXPECT_EQ(w.grant->checks.load(), 1);

  const std::string newer =
      w.join.rt.InstallationLease(w.join.rt.InstallationLeaseClaims(kT0, 60, 2));
  EXPECT_EQ(ASSERT_VALUE(w.runtime.renewCustomerApplication(base::Context::Background(), newer,
                                                            w.committed, w.reader)),
            customerRuntimeLeaseResponse(newer));
  owner->Close();
}

TEST(InitializeCustomerApplication, InstallationGrantRefusalsSendNothing) {
  const base::Error stale = base::Error::New("grant no longer current");
  struct Row {
    const char* name;
    std::function<void(ChannelWorld&)> bend;
    base::Error want;
  };
  const Row rows[] = {
      {"grant not prepared", [](ChannelWorld& w) { w.prepareError = base::Error::New("no grant"); },
       ErrRuntimeAuthorityUnavailable},
      {"grant stale after the commit", [&](ChannelWorld& w) { w.grant->current = stale; }, stale},
      {"commit refused",
       [](ChannelWorld& w) { w.ports->connected->Consent.GrantHash = Fill(0x99); },
       ErrRuntimeAuthorityUnavailable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinWorld probe;
    ChannelWorld w(probe.Installation());
    row.bend(w);
    auto link = testkit::NewInitializationLink();
    testkit::RuntimeControllerPeer controller(
        *link.controller, *link.controllerChannel,
        std::string(cspcustomeraccess::kInstallationInitializationDomain));
    EXPECT_RESULT_ERROR(
        w.runtime.initializeCustomerApplication(
            base::Context::Background(), link.target.get(), link.targetChannel.get(), w.reader,
            true, w.committed, w.join.connection->companion, w.privateKey),
        row.want);
    link.target->Close();
    EXPECT_RESULT_ERROR(controller.Read(), cspwire::ErrFrameHeaderUnavailable);
  }
}

TEST(InitializeCustomerApplication, WithoutAdmission) {
  ChannelWorld w;
  w.ports->record.admission = nullptr;
  auto none = ASSERT_VALUE(w.runtime.initializeCustomerApplication(
      base::Context::Background(), nullptr, nullptr, w.reader, false, w.committed,
      w.join.connection->companion, w.privateKey));
  EXPECT_FALSE(none);
  EXPECT_RESULT_ERROR(w.runtime.initializeCustomerApplication(
                          base::Context::Background(), nullptr, nullptr, w.reader, true,
                          w.committed, w.join.connection->companion, w.privateKey),
                      ErrRuntimeAuthorityUnavailable);
}

TEST(InitializeCustomerApplication, FailedCommitClaimsTheAdmissionForGood) {
  ChannelWorld w;
  w.ports->connected->Consent.GrantHash = Fill(0x99);
  auto first = w.runtime.initializeCustomerApplication(base::Context::Background(), nullptr,
                                                       nullptr, w.reader, true, w.committed,
                                                       w.join.connection->companion, w.privateKey);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(first), ErrProofRejected));
  EXPECT_EQ(testkit::ErrorOf(first).Message(),
            "customer target commit unavailable: customer runtime proof rejected");
  w.ports->connected->Consent.GrantHash = w.committed.Snapshot.EffectiveGrantHash;
  EXPECT_RESULT_ERROR(w.runtime.initializeCustomerApplication(
                          base::Context::Background(), nullptr, nullptr, w.reader, true,
                          w.committed, w.join.connection->companion, w.privateKey),
                      ErrRuntimeAuthorityUnavailable);
  // No owner: renewals are refused.
  EXPECT_RESULT_ERROR(w.runtime.renewCustomerApplication(base::Context::Background(),
                                                         w.join.rt.Lease(w.join.rt.LeaseClaims()),
                                                         w.committed, w.reader),
                      ErrRuntimeAuthorityUnavailable);
}

}  // namespace
}  // namespace cspcompanionrecords
