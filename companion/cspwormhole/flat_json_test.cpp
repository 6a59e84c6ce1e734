#include "companion/cspwormhole/flat_json.h"

#include <gtest/gtest.h>

namespace cspwormhole {
namespace {

TEST(FlatJSON, ReadsMailboxMessages) {
  auto m =
      ReadFlatJSON(R"({"type":"welcome","welcome":{"error":"closed","motd":"x"},"server_tx":1.5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(Member(*m, "type"), "welcome");
  EXPECT_EQ(Member(*m, "welcome.error"), "closed");
  EXPECT_TRUE(HasMember(*m, "server_tx"));
  EXPECT_TRUE(HasMember(*m, "welcome"));
  EXPECT_FALSE(HasMember(*m, "nameplate"));
  auto answer = ReadFlatJSON(R"({"answer": {"message_ack": "ok"}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Member(*answer, "answer.message_ack"), "ok");
  EXPECT_EQ(Member(*ReadFlatJSON(R"({"a":"1","a":"2"})"), "a"), "2");  // the last wins
  for (auto bad : {"", "[]", "{", R"({"a":1} x)", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(ReadFlatJSON(bad)) << bad;
}

}  // namespace
}  // namespace cspwormhole
