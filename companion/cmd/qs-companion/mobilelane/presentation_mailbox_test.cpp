#include "companion/cmd/qs-companion/mobilelane/presentation_mailbox.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace mobilelane {
namespace {

// Labels of the connection label form: AAAAA-AAAAA, AAAAA-AAAAB, ...
std::string Label(int i) {
  std::string tail;
  for (int k = 0; k < 5; ++k, i /= 32)
    tail.insert(tail.begin(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[i % 32]);
  return "AAAAA-" + tail;
}

MobilePresentationCard Card(std::string name) {
  MobilePresentationCard card;
  card.Name = std::move(name);
  card.AvatarPNG = {1, 2, 3};
  return card;
}

TEST(PresentationMailbox, SecondOfferReplacesTheFirstInPlace) {
  presentationMailbox box;
  box.offer(1, Label(0), Card("first"));
  box.offer(1, Label(1), Card("other"));
  box.offer(1, Label(0), Card("second"));
  auto a = box.poll();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ConnectionLabel, Label(0));
  EXPECT_EQ(a->Card->Name, "second");
  EXPECT_EQ(box.poll()->ConnectionLabel, Label(1));
  EXPECT_FALSE(box.poll().has_value());
}

TEST(PresentationMailbox, ThirtyThirdNewLabelIsDroppedButADisplayedOneWaits) {
  presentationMailbox box;
  box.offer(1, Label(100), std::nullopt);
  ASSERT_TRUE(box.poll().has_value());  // now displayed
  for (int i = 0; i < 32; ++i) box.offer(1, Label(i), std::nullopt);
  box.offer(1, Label(32), std::nullopt);
  box.offer(1, Label(100), std::nullopt);
  std::vector<std::string> seen;
  while (auto n = box.poll()) seen.push_back(n->ConnectionLabel);
  ASSERT_EQ(seen.size(), 33u);
  EXPECT_EQ(seen.front(), Label(0));
  EXPECT_EQ(seen.back(), Label(100));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Label(32)), 0);
}

TEST(PresentationMailbox, OnlyTheLastThirtyTwoDisplayedAreRemembered) {
  presentationMailbox box;
  for (int i = 0; i < 33; ++i) {
    box.offer(1, Label(i), std::nullopt);
    ASSERT_TRUE(box.poll().has_value());
  }
  // Label(0) is forgotten: it counts as new again and fills the 32nd place.
  for (int i = 100; i < 131; ++i) box.offer(1, Label(i), std::nullopt);
  box.offer(1, Label(0), std::nullopt);
  box.offer(1, Label(200), std::nullopt);  // a 33rd new label: dropped
  box.offer(1, Label(1), std::nullopt);    // still remembered: accepted
  std::vector<std::string> seen;
  while (auto n = box.poll()) seen.push_back(n->ConnectionLabel);
  EXPECT_EQ(seen.size(), 33u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Label(0)), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Label(200)), 0);
}

TEST(PresentationMailbox, CallerBytesChangedAfterTheOfferDoNotReachTheNotice) {
  presentationMailbox box;
  MobilePresentationCard card = Card("n");
  box.offer(1, Label(0), card);
  card.AvatarPNG[0] = 9;
  card.Name = "changed";
  auto n = box.poll();
  EXPECT_EQ(n->Card->AvatarPNG, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(n->Card->Name, "n");
}

class PollHookTest : public LaneFixture {};

TEST_F(PollHookTest, EmptyObjectWithWhiteSpaceCarriesANoticeOtherPayloadsPass) {
  AnswerFirstPoll();
  lane_->OfferControllerPresentation(1, "ABCDE-FGHIJ", std::nullopt);
  lane_->OfferControllerPresentation(2, "ABCDE-FGHIK", std::nullopt);  // version refused
  lane_->OfferControllerPresentation(1, "abcde-fghij", std::nullopt);  // label refused
  EXPECT_EQ(lane_->presentationPollPayload(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(
      lane_->presentationPollPayload(" \t{}\n"),
      R"({"controller_presentation":{"version":1,"connection_label":"ABCDE-FGHIJ","card":null}})");
  EXPECT_EQ(lane_->presentationPollPayload(" {} "), " {} ");
  // A poll request carries the next notice.
  lane_->OfferControllerPresentation(1, "ABCDE-FGHIL", std::nullopt);
  auto poll = NextPoll();
  EXPECT_EQ(
      poll.Member("payload"),
      R"({"controller_presentation":{"card":null,"connection_label":"ABCDE-FGHIL","version":1}})");
  parent().Send(parent().Ok(poll.ID()));
}

TEST_F(PollHookTest, OnlyACardTheLocalAccessValidationAcceptsIsOffered) {
  AnswerFirstPoll();
  MobilePresentationCard valid;
  valid.Name = "Ann Example";
  valid.IssuedAt = cspwormhole::Time::FromUnixNanos(1798390000000000000);
  valid.ValidUntil = cspwormhole::Time::FromUnixNanos(1798400000000000000);
  MobilePresentationCard named;  // a name but no dates
  named.Name = "Ann Example";
  MobilePresentationCard tooLong = valid;
  tooLong.ValidUntil = cspwormhole::Time::FromUnixNanos(
      1798390000000000000 + (csplocalaccess::kMaxCardLifetimeSeconds + 1) * 1000000000);
  lane_->OfferControllerPresentation(1, "ABCDE-FGHIJ", named);
  lane_->OfferControllerPresentation(1, "ABCDE-FGHIK", tooLong);
  lane_->OfferControllerPresentation(1, "ABCDE-FGHIL", valid);
  EXPECT_EQ(lane_->presentationPollPayload("{}"),
            R"({"controller_presentation":{"version":1,"connection_label":"ABCDE-FGHIL","card":)"
            R"({"name":"Ann Example","company":"","contact_email":"","phone":"",)"
            R"("email_confirmed":false,"issued_at":"2026-12-27T16:46:40Z",)"
            R"("valid_until":"2026-12-27T19:33:20Z"}}})");
  EXPECT_EQ(lane_->presentationPollPayload("{}"), "{}");
}

}  // namespace
}  // namespace mobilelane
