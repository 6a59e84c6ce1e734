#include "companion/cspcompanionruntime/local_access_scene_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime::local_access_test {

using namespace std::chrono_literals;
using attachsupervisor::testing_util::Filled;
using csplocalaccess::Session;

const base::WallTime kNow = attachsupervisor::testing_util::LoginNow();

base::WallTime At(std::chrono::milliseconds d) { return *kNow.Add(d); }

Session Chosen(std::string label, bool agent, std::string media) {
  return Session{{agent, std::move(media)}, std::move(label), false};
}

std::string Label(int n) {
  // Five and five of A-Z, 2-7, distinct per n.
  std::string s = "AAAAA-AAAAA";
  s[0] = static_cast<char>('A' + n % 26);
  s[1] = static_cast<char>('A' + (n / 26) % 26);
  s[2] = static_cast<char>('A' + (n / 676) % 26);
  return s;
}

csplocalaccess::PresentationCard Card(base::WallTime issued, base::WallTime until) {
  csplocalaccess::PresentationCard c;
  c.Name = "Ada Helper";
  c.IssuedAt = issued;
  c.ValidUntil = until;
  return c;
}

LocalAccessTest::LocalAccessTest() = default;
LocalAccessTest::~LocalAccessTest() = default;

void LocalAccessTest::SetUp() {
  VaultTest::SetUp();
  auto started = ASSERT_VALUE(
      testing::StartHostRuntime(GetParam(), settings, store, persistence.get(), clock, wall));
  runtime = started.runtime;
  closeRuntime = started.close;
}

void LocalAccessTest::TearDown() {
  if (closeRuntime) closeRuntime();
  runtime.reset();
  VaultTest::TearDown();
}

cspsessionhosts::localAccessTable& LocalAccessTest::table() { return runtime->localAccess(); }

Login LocalAccessTest::MakeLogin(std::uint8_t attachment, std::uint8_t slot,
                                 std::uint64_t generation) const {
  Login l;
  l.summary.AttachmentID = Filled<32>(attachment);
  l.summary.ChannelSlotID = Filled<32>(slot);
  l.summary.Generation = generation;
  l.summary.ExpiresAt = At(60s);
  l.candidate.AttachmentID = l.summary.AttachmentID;
  l.candidate.BootGeneration = runtime->supervisor()->BootGeneration().bytes();
  l.candidate.ConsentRecordHash = Filled<32>(0xC1);
  l.candidate.EffectiveGrantHash = Filled<32>(0xC2);
  l.candidate.GrantVersion = 3;
  l.candidate.AuthorizationExpiry = At(3600s);
  return l;
}

attachsupervisor::BindingSnapshot LocalAccessTest::Snapshot(const Login& l) const {
  attachsupervisor::BindingSnapshot s;
  s.AttachmentID = attachsupervisor::AttachmentID(l.summary.AttachmentID);
  s.GrantVersion = l.candidate.GrantVersion;
  s.ConsentRecordHash = l.candidate.ConsentRecordHash;
  s.EffectiveGrantHash = l.candidate.EffectiveGrantHash;
  s.BootGeneration = attachsupervisor::BootGeneration(l.candidate.BootGeneration);
  s.ChannelSlotID = attachsupervisor::ChannelSlotID(l.summary.ChannelSlotID);
  s.ChannelGeneration = l.summary.Generation;
  s.AuthorizationExpiry = l.candidate.AuthorizationExpiry;
  return s;
}

base::Error LocalAccessTest::Remember(const Login& l, const Session& s, base::WallTime at) {
  return table().rememberLocalAccess(s, l.summary, l.candidate, at);
}

bool LocalAccessTest::Has(const Login& l) {
  return table()
      .LookupLocalAccess(cspsessionhosts::localAccessKey(l.summary, l.candidate))
      .has_value();
}

LocalMediaHandoverTest::LocalMediaHandoverTest() = default;
LocalMediaHandoverTest::~LocalMediaHandoverTest() = default;

void LocalMediaHandoverTest::SetUp() {
  LocalAccessTest::SetUp();
  owner = Adopt(0xB1, 0x42, Chosen(Label(1)));
  target = Adopt(0xB2, 0x43, Chosen(Label(2), true, "view"));
  ASSERT_VALUE(table().bindLocalAccess(false, kStream, owner));
  targetReader = ASSERT_VALUE(table().bindLocalAccess(true, "", target));
}

attachsupervisor::CommittedApplicationBinding LocalMediaHandoverTest::Adopt(
    std::uint8_t slot, std::uint8_t channel, const Session& session, std::uint8_t attachment) {
  attachsupervisor::testing_util::LoginSpec spec;
  spec.attachment = attachment;
  spec.slot = slot;
  spec.channel = channel;
  auto sup = runtime->supervisor();
  auto result = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), spec);
  if (!sup->MaintenanceClock(attachsupervisor::AttachmentID(result.AttachmentID))) {
    auto auth = attachsupervisor::loginAuthorization(kNow, result);
    EXPECT_TRUE(auth) << testkit::ErrorOf(auth);
    if (!auth) return {};
    auto prompt = runtime->PrepareCooperativeAdmission(&auth->Consent, auth->Proposal);
    if (prompt) {
      EXPECT_FALSE(runtime->ConfirmCooperativeAdmission(prompt->Confirmation));
    }
  }
  auto adopted = sup->AdoptCommittedLogin(
      attachsupervisor::testing_util::Handoff(std::move(result)), kNow, nullptr);
  EXPECT_TRUE(adopted) << testkit::ErrorOf(adopted);
  if (!adopted) return {};
  Login l = FromSnapshot(adopted->Binding.Snapshot);
  EXPECT_FALSE(Remember(l, session));
  channels.push_back(std::move(adopted->Channel));
  return adopted->Binding;
}

Login LocalMediaHandoverTest::FromSnapshot(const attachsupervisor::BindingSnapshot& s) const {
  Login l;
  l.summary.AttachmentID = s.AttachmentID.bytes();
  l.summary.ChannelSlotID = s.ChannelSlotID.bytes();
  l.summary.Generation = s.ChannelGeneration;
  l.summary.ExpiresAt = At(60s);
  l.candidate.AttachmentID = l.summary.AttachmentID;
  l.candidate.BootGeneration = s.BootGeneration.bytes();
  l.candidate.ConsentRecordHash = s.ConsentRecordHash;
  l.candidate.EffectiveGrantHash = s.EffectiveGrantHash;
  l.candidate.GrantVersion = s.GrantVersion;
  l.candidate.AuthorizationExpiry = s.AuthorizationExpiry;
  return l;
}

std::string LocalMediaHandoverTest::DirectID() const {
  return "link-" + base::EncodeBase64url(target.ChannelID.view());
}

base::Result<std::shared_ptr<cspsessionhosts::localMediaHandover>>
LocalMediaHandoverTest::Prepare() {
  return table().prepareLocalMediaHandover(base::Context::Background(), DirectID(), kStream);
}

LocalMediaHandoverTwoAttachmentsTest::LocalMediaHandoverTwoAttachmentsTest() {
  settings = {.MaximumAttachments = 2, .CooperativePilot = true, .Revision = 7};
}

void LocalAccessReceiptPortsTest::SetUp() { LocalAccessTest::SetUp(); }

std::string RuntimeName(const ::testing::TestParamInfo<testing::HostRuntimeKind>& info) {
  return testing::HostRuntimeName(info.param);
}

}  // namespace cspcompanionruntime::local_access_test
