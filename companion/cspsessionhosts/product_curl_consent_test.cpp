#include "companion/cspsessionhosts/product_curl_consent.h"

#include <gtest/gtest.h>

#include <future>

#include "companion/cspsessionhosts/product_curl_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_local_gui.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using testing_util::MaintenanceList;
using testing_util::ServedCurlAttachment;

class ProductCurlConsentTest : public ::testing::Test {
 protected:
  ProductCurlConsentTest() {
    attachsupervisor::AttachmentProposal proposal;
    proposal.ControllerName = "Curl Agent 123456789";
    proposal.ControllerPublicID = cspidentity::PublicID(123456789);
    proposal.ControllerIdentity = attachsupervisor::testing_util::Filled<32>(0x33);
    proposal.Realm = cspidentity::Realm("example.test");
    proposal.Profile = "raw_tls_pinned_v1";
    proposal.RequestedGrantHash = attachsupervisor::testing_util::Filled<32>(0x66);
    auto a = boot.supervisor->Propose(proposal);
    EXPECT_TRUE(a) << testkit::ErrorOf(a);
    if (a) attachment = (*a)->ID;

    expiresAt = *boot.now.Add(1h);
    inputs.Binding = {"companion:123456789", "sha256//" + std::string(44, 'A'),
                      "quorvel-stack-companion", std::string(64, 'a'),
                      boot.supervisor->BootGeneration().bytes()};
    inputs.ExpiresAt = expiresAt;
    inputs.Offered = MaintenanceList();
    auto target = testkit::FakeConsentBuilders().NewMaintenanceProductConsent(
        cspcurl::Instant(std::chrono::milliseconds(*boot.now.UnixMillis())),
        cspcurl::Instant(std::chrono::milliseconds(*expiresAt.UnixMillis())));
    EXPECT_TRUE(target) << testkit::ErrorOf(target);
    if (target) inputs.Target = *target;
    inputs.Target.CompanionName = "Workstation";
    inputs.RouteMode = "lan";
    inputs.Confirm = gui.Consent();
    inputs.Supervisor = boot.supervisor;
  }
  ~ProductCurlConsentTest() override { gui.EndSession(); }

  cspcurlhttp::PendingConsent Pending() const {
    return {attachment.bytes(), MaintenanceList(), inputs.Binding.Route, inputs.Binding.Audience,
            expiresAt};
  }

  ServedCurlAttachment boot{false};
  testkit::FakeLocalGUI gui;
  attachsupervisor::AttachmentID attachment;
  base::WallTime expiresAt;
  ProductCurlConsentInputs inputs;
};

TEST_F(ProductCurlConsentTest, ThePersonSeesTheAgentAndApproves) {
  gui.SetAutoAnswer(true);
  auto consent = newProductCurlLocalConsent(inputs);
  auto first = consent(base::Context::Background(), Pending());
  ASSERT_TRUE(first) << testkit::ErrorOf(first);
  EXPECT_TRUE(first->Approved);
  EXPECT_EQ(first->Consent.EffectiveCapabilities, MaintenanceList());
  EXPECT_EQ(first->Consent.CompanionName, "Workstation");

  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const auto& p = prompts[0];
  EXPECT_EQ(p.AttachmentID, base::ToHex(attachment.view()));
  EXPECT_EQ(p.AttachmentID.size(), 64u);
  EXPECT_EQ(p.ControllerName, "Curl Agent 123456789");
  EXPECT_EQ(p.ControllerPublicID, 123456789u);
  EXPECT_EQ(p.Profile, "raw_tls_pinned_v1");
  EXPECT_EQ(p.RouteMode, "lan");
  EXPECT_EQ(p.RequestedCapabilities, MaintenanceList());
  EXPECT_EQ(p.RequestedCapabilities.size(), 19u);
  EXPECT_EQ(p.ExpiresAt, expiresAt);

  // Each approval hands out its own copy.
  first->Consent.EffectiveCapabilities.clear();
  first->Consent.CanonicalGrant.clear();
  auto second = consent(base::Context::Background(), Pending());
  ASSERT_TRUE(second) << testkit::ErrorOf(second);
  EXPECT_TRUE(second->Approved);
  EXPECT_EQ(second->Consent.EffectiveCapabilities, MaintenanceList());
  EXPECT_EQ(second->Consent.CanonicalGrant, inputs.Target.CanonicalGrant);
}

TEST_F(ProductCurlConsentTest, ADescriptorOfAnotherOfferIsRefusedBeforeAsking) {
  using P = cspcurlhttp::PendingConsent;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
  };
  const Case cases[] = {
      {"route", [](P& p) { p.Route[0] = 'b'; }},
      {"audience", [](P& p) { p.Audience = "another-audience"; }},
      {"expiry 1 ms later", [](P& p) { p.ExpiresAt = *p.ExpiresAt.Add(1ms); }},
      {"expiry 1 ms earlier", [](P& p) { p.ExpiresAt = *p.ExpiresAt.Add(-1ms); }},
      {"no expiry", [](P& p) { p.ExpiresAt = base::WallTime(); }},
      {"one name missing", [](P& p) { p.RequestedCapabilities.pop_back(); }},
      {"one name added", [](P& p) { p.RequestedCapabilities.push_back("companion.zz"); }},
      {"another order",
       [](P& p) { std::swap(p.RequestedCapabilities[0], p.RequestedCapabilities[1]); }},
      {"two names as one",
       [](P& p) {
         p.RequestedCapabilities[0] += std::string(1, '\0') + p.RequestedCapabilities[1];
         p.RequestedCapabilities.erase(p.RequestedCapabilities.begin() + 1);
       }},
  };
  gui.SetAutoAnswer(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P pending = Pending();
    c.change(pending);
    auto got = productCurlLocalConsent(inputs, base::Context::Background(), pending);
    EXPECT_RESULT_ERROR(got, ErrConsentBinding);
  }
  EXPECT_TRUE(gui.Prompts().empty());
}

TEST_F(ProductCurlConsentTest, AnAttachmentTheSupervisorDoesNotKnow) {
  gui.SetAutoAnswer(true);
  auto pending = Pending();
  pending.AttachmentID[0] ^= 0xFF;
  EXPECT_RESULT_ERROR(productCurlLocalConsent(inputs, base::Context::Background(), pending),
                      ErrProposalUnavailable);
  EXPECT_TRUE(gui.Prompts().empty());
}

TEST_F(ProductCurlConsentTest, DeclinedAndUnavailable) {
  gui.SetAutoAnswer(false);
  auto declined = productCurlLocalConsent(inputs, base::Context::Background(), Pending());
  ASSERT_TRUE(declined) << testkit::ErrorOf(declined);
  EXPECT_FALSE(declined->Approved);
  EXPECT_TRUE(declined->Consent.EffectiveCapabilities.empty());
  EXPECT_TRUE(declined->Consent.CanonicalGrant.empty());

  // The page's session ended: the callback's own error comes back.
  gui.SetAutoAnswer(std::nullopt);
  gui.EndSession();
  EXPECT_RESULT_ERROR(productCurlLocalConsent(inputs, base::Context::Background(), Pending()),
                      testkit::FakeLocalGUI::ErrConsentUnavailable);

  inputs.Confirm = nullptr;
  EXPECT_RESULT_ERROR(productCurlLocalConsent(inputs, base::Context::Background(), Pending()),
                      ErrLocalDecisionUnavailable);
}

TEST_F(ProductCurlConsentTest, TheRequestEndsWhileTheQuestionIsOpen) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto asked = gui.Asked();
  auto decision = std::async(std::launch::async, [&, ctx = ctx] {
    return productCurlLocalConsent(inputs, ctx, Pending());
  });
  ASSERT_FALSE(asked->Wait(base::Context::Background()));
  cancel();
  auto got = decision.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  // The person's later answer (the page may not have seen the end yet)
  // reaches nobody.
  (void)gui.Answer(true);
}

TEST(InvokeProductCurlDecision, TheContextWinsAndTheLateAnswerIsDropped) {
  EXPECT_RESULT_ERROR(invokeProductCurlDecision(base::Context::Background(), nullptr),
                      ErrLocalDecisionUnavailable);

  auto release = std::make_shared<base::Signal>();
  auto returned = std::make_shared<base::Signal>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = invokeProductCurlDecision(ctx, [release, returned]() -> base::Result<bool> {
    (void)release->Wait(base::Context::Background());
    returned->Notify();
    return true;
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  // The decision task still ends once the person answers.
  release->Notify();
  EXPECT_FALSE(returned->Wait(base::Context::Background()));

  auto answered = invokeProductCurlDecision(base::Context::Background(),
                                            []() -> base::Result<bool> { return false; });
  ASSERT_TRUE(answered) << testkit::ErrorOf(answered);
  EXPECT_FALSE(*answered);
  auto failed = invokeProductCurlDecision(base::Context::Background(), []() -> base::Result<bool> {
    return base::Fail(base::Error::Fixed("page closed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "page closed");
}

}  // namespace
}  // namespace cspsessionhosts
