// The adoption target of the committed message against the known answer that
// testdata/adoption_target.py computes from the record layout.
#include <gtest/gtest.h>

#include "companion/csploginflow/manager.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace csploginflow {
namespace {

TEST(AdoptionTarget, MatchesTheKnownAnswer) {
  const testkit::KnownAnswers answers(std::string(QS_SOURCE_ROOT) +
                                      "/companion/csploginflow/testdata/adoption_target.txt");
  ASSERT_FALSE(answers.empty());
  cspidentity::Binding companion;
  companion.Domain = std::string(cspidentity::kBindingDomain);
  companion.Realm = cspidentity::Realm("example.test");
  companion.Kind = "companion";
  companion.PublicID = cspidentity::PublicID(234567891);
  companion.DisplayName = "Workstation";
  companion.IdentityKey = base::Bytes(32, 0x61);
  companion.Fingerprint = base::Bytes(32, 0x62);
  companion.Generation = 1;
  companion.RegisteredAtMS = 1700000000000;
  ChannelPlan plan;
  plan.AttachmentID.fill(0xA1);
  plan.ChannelSlotID.fill(0xB2);
  plan.ExpectedChannelGeneration = 2;
  plan.ChannelGeneration = 3;
  Bytes32 channelID;
  channelID.fill(0x42);
  std::array<std::uint8_t, 16> boot;
  boot.fill(0x07);
  auto target =
      ASSERT_VALUE(buildAdoptionTarget(companion, plan, channelID, boot, "endpoint.main", 5));
  EXPECT_EQ(target.encoded, answers.Bytes("encoded"));
  EXPECT_EQ(base::ToBytes(base::ByteView(target.digest)), answers.Bytes("digest"));
}

}  // namespace
}  // namespace csploginflow
