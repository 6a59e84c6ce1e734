#include <gtest/gtest.h>

#include <filesystem>

#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/cspcompanionrecords/connection_receipt_lifecycle.h"
#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspcompanionrecords/connection_receipt_signer.h"
#include "companion/cspcompanionrecords/connection_receipt_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using attachsupervisor::testing_util::Filled;
using cspconnectionreceipt::testing::ReadWhole;
using cspconnectionreceipt::testing::TestSigner;
using testing::CompanionBindingFor;
using testing::FakeReceiptPorts;
using testing::SignCallbackFor;

const base::Error ErrInjected = base::Error::Fixed("injected signing failure");
const base::WallTime kNow = base::WallTime::FromUnixMillis(1777863721250);

std::string labelled(std::string_view label, std::string_view rest) {
  std::string m(label);
  m += '\0';
  m += rest;
  return m;
}

TEST(ConnectionReceiptSigner, PurposeFromTheLabel) {
  struct row {
    std::string name;
    std::string message;
    cspconnectionreceipt::SignOptions options;
    std::optional<std::string> purpose;  // none: refused
    base::Error want;
  };
  const std::vector<row> rows = {
      {"start",
       labelled(cspconnectionreceipt::kStartLabel, "{}"),
       {},
       "connection_receipt_start_v1",
       {}},
      {"start label alone",
       labelled(cspconnectionreceipt::kStartLabel, ""),
       {},
       "connection_receipt_start_v1",
       {}},
      {"end", labelled(cspconnectionreceipt::kEndLabel, "{}"), {}, "connection_receipt_end_v1", {}},
      {"a label without its zero byte",
       std::string(cspconnectionreceipt::kStartLabel) + "{}",
       {},
       std::nullopt,
       ErrConnectionReceiptSignatureDomain},
      {"another label",
       labelled("QS connection receipt middle v1", "{}"),
       {},
       std::nullopt,
       ErrConnectionReceiptSignatureDomain},
      {"empty", "", {}, std::nullopt, ErrConnectionReceiptSignatureDomain},
      {"pre-hashed",
       labelled(cspconnectionreceipt::kEndLabel, "{}"),
       {true},
       std::nullopt,
       ErrConnectionReceiptSignatureRequest},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> seen;
    base::Bytes seenMessage;
    connectionReceiptCallbackSigner signer(base::Bytes(32, 9),
                                           [&](std::string_view purpose, base::ByteView m) {
                                             seen.emplace_back(purpose);
                                             seenMessage.assign(m.begin(), m.end());
                                             return base::Result<base::Bytes>(base::Bytes(64, 1));
                                           });
    auto got = signer.Sign(nullptr, base::AsBytes(r.message), r.options);
    if (r.purpose) {
      EXPECT_EQ(ASSERT_VALUE(got), base::Bytes(64, 1));
      EXPECT_EQ(seen, std::vector<std::string>{*r.purpose});
      EXPECT_EQ(base::AsString(seenMessage), r.message);
    } else {
      EXPECT_RESULT_ERROR(got, r.want);
      EXPECT_TRUE(seen.empty());
    }
  }
  connectionReceiptCallbackSigner none(base::Bytes(32, 9), nullptr);
  EXPECT_RESULT_ERROR(
      none.Sign(nullptr, base::AsBytes(labelled(cspconnectionreceipt::kEndLabel, "")), {}),
      ErrConnectionReceiptSignatureRequest);
  connectionReceiptCallbackSigner failing(base::Bytes(32, 9), [](std::string_view, base::ByteView) {
    return base::Result<base::Bytes>(base::Fail(ErrInjected));
  });
  EXPECT_RESULT_ERROR(
      failing.Sign(nullptr, base::AsBytes(labelled(cspconnectionreceipt::kEndLabel, "")), {}),
      ErrInjected);
  EXPECT_EQ(failing.Public(), base::Bytes(32, 9));
}

class LocalReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binding = CompanionBindingFor(*signer, 987654321, "Workstation", "example.test");
    snapshot.ID = attachsupervisor::AttachmentID(Filled<32>(0xA1));
    snapshot.BootGeneration = attachsupervisor::BootGeneration(Filled<16>(0xB0));
    snapshot.Proposal.ControllerName = "Field Laptop";
    snapshot.Proposal.ControllerPublicID = cspidentity::PublicID(123456789);
    snapshot.Proposal.ControllerIdentity = Filled<32>(0x33);
    snapshot.Proposal.Realm = cspidentity::Realm("example.test");
    std::copy(binding.Fingerprint.view().begin(), binding.Fingerprint.view().end(),
              snapshot.Consent.CompanionIdentity.begin());
    snapshot.Consent.CompanionPublicID = cspidentity::PublicID(987654321);
    snapshot.Consent.CompanionName = "Workstation";
    snapshot.Consent.Capabilities = {"companion.desktop.capture", "companion.exec"};
  }

  LocalConnectionReceiptConfig Config() {
    LocalConnectionReceiptConfig c;
    c.Enabled = true;
    c.Directory = dir / "Telvora";
    c.Binding = binding;
    c.Snapshot = snapshot;
    c.Session.Policy.Agent = true;
    c.Session.Policy.Media = "view";
    c.Session.ConnectionLabel = "ABCDE-23456";
    c.Session.ConnectionReceipt = true;
    csplocalaccess::PresentationCard card;
    card.Name = "Ana Muster";
    card.IssuedAt = *kNow.Add(-std::chrono::hours(1));
    card.ValidUntil = *kNow.Add(std::chrono::hours(1));
    c.Card = card;
    c.PublicKey = signer->Public();
    c.Sign = SignCallbackFor(signer, &purposes, &mu);
    return c;
  }

  platform::ScratchDir dir;
  std::shared_ptr<TestSigner> signer = std::make_shared<TestSigner>(5);
  cspidentity::Binding binding;
  attachsupervisor::ConnectedAttachmentSnapshot snapshot;
  std::mutex mu;
  std::vector<std::string> purposes;
};

TEST_F(LocalReceiptTest, WritesAVerifyingReceiptThroughTheLifecycle) {
  TESTKIT_REQUIRE_PYTHON3();
  auto c = Config();
  auto life = ASSERT_VALUE(NewLocalConnectionReceiptLifecycle(c));
  // The card was copied: changing the caller's changes nothing.
  c.Card->Name = "Someone Else";
  ASSERT_FALSE(life->ApplicationReady(kNow));
  ASSERT_FALSE(life->ApplicationDrained(*kNow.Add(std::chrono::seconds(30)), "locally_stopped"));
  const std::string path = life->Path();
  const std::string text = ReadWhole(path);
  EXPECT_NE(text.find("\"person_name\": \"Ana Muster\""), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"Field Laptop\""), std::string::npos);
  EXPECT_NE(text.find("\"screen_view\": true"), std::string::npos);
  EXPECT_NE(text.find("\"shell_execution\": true"), std::string::npos);
  EXPECT_EQ(purposes,
            (std::vector<std::string>{"connection_receipt_start_v1", "connection_receipt_end_v1"}));
  platform::ScratchDir work;
  auto got = cspconnectionreceipt::testing::VerifyWithTools(path, work.path());
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_verifies"], "1");
  EXPECT_EQ(got["end_reason"], "locally_stopped");
}

TEST_F(LocalReceiptTest, TheCardIsCheckedAtTheStart) {
  auto life = ASSERT_VALUE(NewLocalConnectionReceiptLifecycle(Config()));
  ASSERT_FALSE(life->ApplicationReady(*kNow.Add(std::chrono::hours(1))));
  EXPECT_NE(ReadWhole(life->Path()).find("\"status\": \"not_available\""), std::string::npos);
  EXPECT_FALSE(life->CloseIncomplete());
}

TEST_F(LocalReceiptTest, NotEnabledDoesNothing) {
  LocalConnectionReceiptConfig c;
  auto life = ASSERT_VALUE(NewLocalConnectionReceiptLifecycle(c));
  EXPECT_FALSE(life->ApplicationReady(kNow));
  EXPECT_FALSE(life->ApplicationDrained(kNow, "normal_session_end"));
  EXPECT_EQ(life->Path(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "Telvora"));
}

TEST_F(LocalReceiptTest, Refusals) {
  struct row {
    std::string name;
    std::function<void(LocalConnectionReceiptConfig&)> change;
  };
  const std::vector<row> rows = {
      {"an invalid binding", [](auto& c) { c.Binding.Generation = 0; }},
      {"an agent binding", [](auto& c) { c.Binding.Kind = "agent"; }},
      {"a zero attachment", [](auto& c) { c.Snapshot.ID = attachsupervisor::AttachmentID(); }},
      {"a zero boot",
       [](auto& c) { c.Snapshot.BootGeneration = attachsupervisor::BootGeneration(); }},
      {"a zero controller", [](auto& c) { c.Snapshot.Proposal.ControllerIdentity = {}; }},
      {"another realm",
       [](auto& c) { c.Snapshot.Proposal.Realm = cspidentity::Realm("other.test"); }},
      {"another companion ID",
       [](auto& c) { c.Snapshot.Consent.CompanionPublicID = cspidentity::PublicID(987654322); }},
      {"another companion name",
       [](auto& c) { c.Snapshot.Consent.CompanionName = "Workstation 2"; }},
      {"another companion identity", [](auto& c) { c.Snapshot.Consent.CompanionIdentity[0] ^= 1; }},
      {"a controller name with a trailing space",
       [](auto& c) { c.Snapshot.Proposal.ControllerName = "Laptop "; }},
      {"unsorted capabilities",
       [](auto& c) {
         c.Snapshot.Consent.Capabilities = {"companion.exec", "companion.desktop.capture"};
       }},
      {"no right",
       [](auto& c) {
         c.Session.Policy.Agent = false;
         c.Snapshot.Consent.Capabilities = {"companion.exec"};
       }},
      {"a short key", [](auto& c) { c.PublicKey.pop_back(); }},
      {"another key", [](auto& c) { c.PublicKey = TestSigner(6).Public(); }},
      {"no callback", [](auto& c) { c.Sign = nullptr; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Config();
    r.change(c);
    EXPECT_RESULT_ERROR(NewLocalConnectionReceiptLifecycle(c), cspconnectionreceipt::ErrRejected);
  }
}

class ProjectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    binding.AttachmentID = attachsupervisor::AttachmentID(Filled<32>(0xA1));
    binding.ChannelID = attachsupervisor::ChannelID(Filled<16>(0x42));
    binding.Handle = attachsupervisor::ChannelKey(Filled<32>(0x77));
    binding.Snapshot.AttachmentID = binding.AttachmentID;
    binding.Snapshot.BootGeneration = attachsupervisor::BootGeneration(Filled<16>(0xB0));
    binding.Snapshot.ChannelSlotID = attachsupervisor::ChannelSlotID(Filled<32>(0xB1));
    binding.Snapshot.ChannelGeneration = 3;
    binding.Snapshot.GrantVersion = 4;
    binding.Snapshot.AuthorizationExpiry = *kNow.Add(std::chrono::hours(2));
    session.Policy.Agent = true;
    session.Policy.Media = "view";
    session.ConnectionLabel = "ABCDE-23456";
    session.ConnectionReceipt = true;
    LocalAccessReceiptRecord r;
    r.Committed = true;
    r.Session = session;
    r.ChannelKey = binding.Handle;
    r.Channel = binding.ChannelID;
    csplocalaccess::PresentationCard card;
    card.Name = "Ana Muster";
    card.IssuedAt = *kNow.Add(-std::chrono::hours(1));
    card.ValidUntil = *kNow.Add(std::chrono::hours(1));
    r.Card = card;
    ports.record = r;
    ports.now = kNow;
    ports.snapshot = [this](const attachsupervisor::AttachmentID& id)
        -> std::optional<attachsupervisor::ConnectedAttachmentSnapshot> {
      attachsupervisor::ConnectedAttachmentSnapshot s;
      s.ID = id;
      s.BootGeneration = snapshotBoot;
      return s;
    };
  }

  attachsupervisor::CommittedApplicationBinding binding;
  csplocalaccess::Session session;
  FakeReceiptPorts ports;
  attachsupervisor::BootGeneration snapshotBoot{Filled<16>(0xB0)};
};

TEST_F(ProjectionTest, TheRecordsCardAndTheSupervisorsSnapshot) {
  auto got = ASSERT_VALUE(connectionReceiptProjection(&ports, session, binding));
  ASSERT_TRUE(got.Card);
  EXPECT_EQ(got.Card->Name, "Ana Muster");
  EXPECT_EQ(got.Snapshot.ID, binding.AttachmentID);
  EXPECT_EQ(ports.askedKey, localAccessKeyOf(binding.Snapshot));
  EXPECT_EQ(ports.askedAt, kNow);
  EXPECT_EQ(ports.calls, (std::vector<std::string>{"lookup", "snapshot"}));
  // A card no longer valid at the application time is left out; the record stays usable.
  ports.now = *kNow.Add(std::chrono::hours(1));
  got = ASSERT_VALUE(connectionReceiptProjection(&ports, session, binding));
  EXPECT_FALSE(got.Card);
}

TEST_F(ProjectionTest, Refusals) {
  struct row {
    std::string name;
    std::function<void(ProjectionTest&)> change;
  };
  const std::vector<row> rows = {
      {"no receipt wish", [](auto& t) { t.session.ConnectionReceipt = false; }},
      {"an invalid session",
       [](auto& t) {
         t.session.Policy.Media = "none";
         t.session.Policy.Agent = false;
       }},
      {"no record", [](auto& t) { t.ports.record.reset(); }},
      {"an uncommitted record", [](auto& t) { t.ports.record->Committed = false; }},
      {"another media", [](auto& t) { t.ports.record->Session.Policy.Media = "interactive"; }},
      {"another agent flag", [](auto& t) { t.ports.record->Session.Policy.Agent = false; }},
      {"another label", [](auto& t) { t.ports.record->Session.ConnectionLabel = "ABCDE-23457"; }},
      {"another receipt flag", [](auto& t) { t.ports.record->Session.ConnectionReceipt = false; }},
      {"another channel key",
       [](auto& t) { t.ports.record->ChannelKey = attachsupervisor::ChannelKey(Filled<32>(1)); }},
      {"another channel",
       [](auto& t) { t.ports.record->Channel = attachsupervisor::ChannelID(Filled<16>(1)); }},
      {"no snapshot", [](auto& t) { t.ports.snapshot = nullptr; }},
      {"a snapshot of another boot",
       [](auto& t) { t.snapshotBoot = attachsupervisor::BootGeneration(Filled<16>(1)); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    r.change(*this);
    EXPECT_RESULT_ERROR(connectionReceiptProjection(&ports, session, binding),
                        csplocalaccess::ErrSessionPolicyUnavailable);
  }
  EXPECT_RESULT_ERROR(connectionReceiptProjection(nullptr, session, binding),
                      csplocalaccess::ErrSessionPolicyUnavailable);
}

}  // namespace
}  // namespace cspcompanionrecords
