// The Login host's own bindings over a real supervisor, real runtime tables
// and real logins of the enrolled controller (testkit's LoginDriver): which
// way each Login's local consent goes, for a reconnect, the Join's approval,
// a refusal, a second controller and a recovery Login. The continued
// maintenance and the receipts have files of their own.
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings_scene_test.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::login_host_bindings_test {
namespace {

// A first Login prompts (no cooperative prompt with nobody else attached);
// a reconnect on its channel slot is re-keyed without a prompt and keeps
// the label; a Login on a new slot prompts again.
TEST_F(LoginHostBindingsTest, AReconnectIsRekeyedAndANewChannelPromptsAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto first = LogIn(*host, p.Consent(), 0x10, std::nullopt, true);
  ASSERT_TRUE(first.committed) << first.run;
  ASSERT_EQ(p.Seen().size(), 1u);
  const shown asked = p.Seen()[0];
  EXPECT_FALSE(asked.cooperative);
  EXPECT_EQ(asked.others, 0);
  EXPECT_EQ(asked.candidate.AttachmentID, e.attachment);

  auto again = LogIn(*host, p.Consent(), 0x11, asked.offer.ChannelSlotID, true);
  EXPECT_TRUE(again.committed) << again.run;
  EXPECT_EQ(p.Seen().size(), 1u) << "the reconnect was asked";
  EndKept();

  auto fresh = LogIn(*host, p.Consent(), 0x12);
  EXPECT_TRUE(fresh.committed) << fresh.run;
  EXPECT_EQ(p.Seen().size(), 2u);
  EXPECT_EQ(bindings->Allowed(), 3);
  EXPECT_TRUE(bindings->Errors().empty());
}

// The first Login after the Join is approved without a prompt and takes the
// session the person chose at the Join (its receipt wish, which the prompt's
// answer here would not have, shows in the written receipt) and the card
// verified at the Join (the receipt names its person); the approval is
// spent, so the next Login on a new channel prompts.
TEST_F(LoginHostBindingsTest, TheFirstLoginAfterTheJoinTakesItsApproval) {
  const csplocalaccess::Session chosen{{true, "view"}, "JOINA-23456", true};
  csplocalaccess::PresentationCard card;
  card.Name = "Ada Example";
  card.Company = "Example Works";
  card.IssuedAt = At(-3600000);
  card.ValidUntil = At(86400000);
  ASSERT_FALSE(card.Validate());
  ASSERT_NO_FATAL_FAILURE(JoinThroughTheJoinHost(chosen, card));
  platform::ScratchDir scratch;
  const std::string directory = scratch.path() + "/receipts";
  auto c = Config();
  c.ConnectionReceiptDirectory = directory;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "interactive", false);
  auto first = LogIn(*host, p.Consent(), 0x10);
  ASSERT_TRUE(first.committed) << first.run;
  EXPECT_TRUE(p.Seen().empty()) << "the Join's approval was not used";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u) << "the Join's session did not ask for its receipt";
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  EXPECT_NE(text.find(R"("person_name": "Ada Example")"), std::string::npos)
      << "the Join's card did not reach the channel:\n"
      << text;

  auto second = LogIn(*host, p.Consent(), 0x11);
  EXPECT_TRUE(second.committed) << second.run;
  EXPECT_EQ(p.Seen().size(), 1u);
  EXPECT_TRUE(bindings->Errors().empty());
}

// A plain refusal by the person is "not allowed" without an error.
TEST_F(LoginHostBindingsTest, ARefusalCarriesNoError) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(false, false, "", false);
  auto refused = LogIn(*host, p.Consent(), 0x10);
  EXPECT_FALSE(refused.committed);
  EXPECT_EQ(p.Seen().size(), 1u);
  EXPECT_EQ(bindings->Allowed(), 0);
  EXPECT_TRUE(bindings->Errors().empty());
}

// With two other controllers attached under a limit of three, the prompt
// carries the cooperative admission (a copy of the candidate) and counts
// them; the allowed Login's confirmation admits it. A later Login of the
// now attached controller needs no cooperative prompt.
TEST_F(LoginHostBindingsTest, ASecondControllerGetsTheCooperativePrompt) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  ASSERT_NO_FATAL_FAILURE(AttachAnother(0x72));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto first = LogIn(*host, p.Consent(), 0x10, std::nullopt, true);
  ASSERT_TRUE(first.committed) << first.run;
  ASSERT_EQ(p.Seen().size(), 1u);
  const shown asked = p.Seen()[0];
  ASSERT_TRUE(asked.cooperative);
  EXPECT_EQ(asked.others, 2);
  EXPECT_EQ(asked.cooperative->Overview.ActiveAttachments.size(), 2u);
  EXPECT_EQ(asked.cooperative->Candidate, asked.candidate);
  EXPECT_EQ(asked.cooperative->Candidate.AttachmentID, e.attachment);

  auto second = LogIn(*host, p.Consent(), 0x11);
  EXPECT_TRUE(second.committed) << second.run;
  ASSERT_EQ(p.Seen().size(), 2u);
  EXPECT_FALSE(p.Seen()[1].cooperative) << "the attached controller was warned about itself";
  EXPECT_EQ(p.Seen()[1].others, 2);
  EndKept();
}

// A recovery Login retires the attachment its enrolment left waiting for
// the acknowledgement: with that attachment the only active one, the person
// is not warned about the controller it replaces and it is not counted;
// with another controller active instead, the cooperative prompt is shown.
struct retiringRow {
  const char* name;
  bool retiredActive;  // else another controller is the active one
  bool cooperative;
  int others;
};
void PrintTo(const retiringRow& r, std::ostream* os) { *os << r.name; }

class LoginHostRetiringTest : public LoginHostBindingsTest,
                              public ::testing::WithParamInterface<retiringRow> {};

TEST_P(LoginHostRetiringTest, ALoginRetiringTheAttachedOneGetsNoCooperativePrompt) {
  const retiringRow& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      StartRuntime({.MaximumAttachments = 3, .CooperativePilot = true, .Revision = 7}));
  const auto boot = runtime->supervisor()->BootGeneration();
  std::copy(boot.bytes().begin(), boot.bytes().end(), e.boot.begin());
  ASSERT_FALSE(e.Enroll(*persistence, testkit::VaultEnrollment::Until::kReceipt));
  auto store = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence.get()),
      e.fx.companionKey.privateKey.view()));
  ASSERT_FALSE(store.PersistOpaqueServerSetup(e.now, e.setup));
  if (w.retiredActive) {
    ASSERT_TRUE(
        runtime->supervisor()->ProposeReserved(attachsupervisor::AttachmentID(e.attachment), boot,
                                               attachsupervisor::testing_util::SampleProposal()));
  } else {
    ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  }
  ASSERT_TRUE(runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired);

  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(false, false, "", false);
  auto refused = LogIn(*host, p.Consent(), 0x10, std::nullopt, false, true);
  EXPECT_FALSE(refused.committed);
  const auto seen = p.Seen();
  ASSERT_EQ(seen.size(), 1u) << refused.run;
  EXPECT_EQ(attachsupervisor::AttachmentID(seen[0].offer.RetiredAttachmentID),
            attachsupervisor::AttachmentID(e.attachment));
  EXPECT_EQ(seen[0].cooperative.has_value(), w.cooperative);
  EXPECT_EQ(seen[0].others, w.others);
  EXPECT_TRUE(bindings->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginHostRetiringTest,
    ::testing::Values(retiringRow{"the retired attachment active", true, false, 0},
                      retiringRow{"another controller active", false, true, 1}));

// A host that requires a customer runtime refuses a Login that neither a
// join approval nor re-keyed access brings an admission for, before asking.
TEST_F(LoginHostBindingsTest, ARequiredCustomerRuntimeWithoutAdmissionRefusesTheLogin) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto c = Config();
  c.requireCustomerRuntime = true;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto refused = LogIn(*host, p.Consent(), 0x10);
  EXPECT_FALSE(refused.committed);
  EXPECT_TRUE(p.Seen().empty());
  const auto errors = bindings->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_ERROR(errors[0], cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
}

}  // namespace
}  // namespace cspcompanionruntime::login_host_bindings_test
