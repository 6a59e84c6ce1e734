// The host's own run callbacks deciding a Join that continues a maintenance
// window: shown, not compared; alone it needs no prompt, beside another
// controller it asks the continuation's confirmer.
#include "companion/cspsessionhosts/join_run_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "companion/cspsessionhosts/join_host_run_testing.h"
#include "companion/cspsessionhosts/join_run_callbacks_fixture_testing.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "testkit/fake_join_run_callbacks.h"

namespace cspsessionhosts {
namespace {

using testing::Answer;
using testing::JoinRunCallbacksTest;

constexpr std::string_view kWithoutComparison = "displayed_without_human_comparison";

// Compares the four values, the error by its text.
void ExpectAnswer(const Answer& got, const Answer& want) {
  EXPECT_EQ(std::get<0>(got), std::get<0>(want));
  EXPECT_EQ(std::get<1>(got), std::get<1>(want));
  EXPECT_EQ(std::get<2>(got), std::get<2>(want));
  EXPECT_EQ(std::get<3>(got).Message(), std::get<3>(want).Message());
}

// The product's continuation dialog, answering as it is told.
class countingConfirmer final : public maintenanceContinuationConfirmer {
 public:
  explicit countingConfirmer(base::Result<bool> answer) : answer_(std::move(answer)) {}
  base::Result<bool> ConfirmMaintenanceContinuation(const base::Context& ctx,
                                                    const csplocalaccess::Session& access,
                                                    std::size_t attached,
                                                    base::WallTime expiry) override {
    asked_.fetch_add(1);
    lastDeadline = ctx.Deadline().has_value();
    lastAccess = access;
    lastAttached = attached;
    lastExpiry = expiry;
    return answer_;
  }
  int Asked() const { return asked_.load(); }

  bool lastDeadline = false;
  csplocalaccess::Session lastAccess;
  std::size_t lastAttached = 0;
  base::WallTime lastExpiry;

 private:
  const base::Result<bool> answer_;
  std::atomic<int> asked_{0};
};

// A Join that continues a maintenance window is shown, not compared: alone
// it is allowed without any prompt, with agent use and no media.
TEST_F(JoinRunCallbacksTest, AMaintenanceContinuationAloneIsAllowedWithoutAPrompt) {
  Build(recorded);
  CountPrompts();
  testing::ContinuationScene s;
  auto request = s.Request(0);
  request.sourceExpiryMS = testing::kContinuationNowMS + 9 * 3600 * 1000;
  ASSERT_TRUE(s.Prepare(request, testing::ContinuationScene::RequestDigest(0)));
  auto confirmer = std::make_shared<countingConfirmer>(true);
  auto admission = std::make_shared<maintenanceJoinAdmission>(s.store, s.active, confirmer);
  ASSERT_FALSE(admission->authenticate(base::Context::Background(), s.Intent(0), s.now,
                                       s.join.AgentBinding()));
  auto config = RunConfig();
  config.maintenance = admission;
  auto result = Join(std::move(config), FullAgent());
  ASSERT_TRUE(result) << result.error();
  auto answers = recorded->Answers();
  ASSERT_EQ(answers.size(), 1u);
  ExpectAnswer(answers[0], {"", std::string(kWithoutComparison), true, base::Error()});
  EXPECT_EQ(prompted.load(), 0);
  EXPECT_EQ(confirmer->Asked(), 0);
  auto used = ConsumeApproval(result->AttachmentID);
  ASSERT_TRUE(used.ok);
  EXPECT_EQ(used.session.Policy, (csplocalaccess::Policy{true, "none"}));
  admission->close();
}

// Beside an attached controller the continuation asks its confirmer, never
// the person's prompt: allowed when it allows, a plain refusal when it
// refuses, and without a confirmer "maintenance continuation unavailable".
TEST_F(JoinRunCallbacksTest, AMaintenanceContinuationBesideAnotherControllerAsksItsConfirmer) {
  WithAttachedController();
  CountPrompts();
  struct Row {
    const char* name;
    std::shared_ptr<countingConfirmer> confirmer;
    Answer want;
  } rows[] = {
      {"confirmed",
       std::make_shared<countingConfirmer>(true),
       {"", std::string(kWithoutComparison), true, base::Error()}},
      {"refused", std::make_shared<countingConfirmer>(false), {"", "", false, base::Error()}},
      {"no confirmer", nullptr, {"", "", false, ErrMaintenanceContinuationUnavailable}},
  };
  std::uint8_t round = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ContinuationScene s;
    auto request = s.Request(0);
    request.sourceExpiryMS = testing::kContinuationNowMS + 9 * 3600 * 1000;
    ASSERT_TRUE(s.Prepare(request, testing::ContinuationScene::RequestDigest(0)));
    auto admission = std::make_shared<maintenanceJoinAdmission>(s.store, s.active, row.confirmer);
    ASSERT_FALSE(admission->authenticate(base::Context::Background(), s.Intent(0), s.now,
                                         s.join.AgentBinding()));
    NewAgent(static_cast<std::uint8_t>(0x60 + ++round));
    auto config = RunConfig();
    config.maintenance = admission;
    (void)Join(std::move(config), ToReadyAck());
    auto answers = recorded->Answers();
    ASSERT_EQ(answers.size(), 1u + round);
    ExpectAnswer(answers.back(), row.want);
    if (row.confirmer) {
      EXPECT_EQ(row.confirmer->Asked(), 1);
      EXPECT_TRUE(row.confirmer->lastDeadline) << "asked on the decision context";
      EXPECT_EQ(row.confirmer->lastAccess.Policy, (csplocalaccess::Policy{true, "none"}));
      EXPECT_TRUE(csplocalaccess::ValidConnectionLabel(row.confirmer->lastAccess.ConnectionLabel));
      EXPECT_FALSE(row.confirmer->lastAccess.ConnectionReceipt);
      EXPECT_EQ(row.confirmer->lastAttached, 1u);
      EXPECT_FALSE(row.confirmer->lastExpiry.IsZero());
    }
    admission->close();
  }
  EXPECT_EQ(prompted.load(), 0);
}

}  // namespace
}  // namespace cspsessionhosts
