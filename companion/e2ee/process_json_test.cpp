#include "companion/e2ee/process_json.h"

#include <gtest/gtest.h>

namespace e2ee {
namespace {

TEST(LenientObject, KeepsEachMembersRawTextMatchedWithoutCaseLastWins) {
  const std::string text =
      " {\"A\":1, \"msg\" : {\"s\":\"q\\\"}\\\\\",\"n\":[1,{\"x\":\"]\"}]} "
      ",\"a\":\"two\",\"e\":\"\\u0041\"}\n";
  auto o = LenientObject::Read(text);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Raw("MSG"), "{\"s\":\"q\\\"}\\\\\",\"n\":[1,{\"x\":\"]\"}]}");
  EXPECT_EQ(o->Raw("a"), "\"two\"");
  EXPECT_EQ(o->String("A"), "two");
  EXPECT_EQ(o->Integer("a"), std::nullopt);
  EXPECT_EQ(o->String("e"), "A");
  EXPECT_EQ(o->Raw("missing"), "");
  auto inner = o->Member("msg");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->String("S"), "q\"}\\");
  EXPECT_EQ(inner->Raw("n"), "[1,{\"x\":\"]\"}]");
  EXPECT_FALSE(o->Member("a").has_value());
  for (std::string bad : {"[]", "{", "{\"a\":1} x", "\"s\""})
    EXPECT_FALSE(LenientObject::Read(bad)) << bad;
}

TEST(ExactObject, RefusesRepeatedNamesAndTreatsNullAsAbsent) {
  EXPECT_FALSE(ExactObject::Read("{\"a\":1,\"a\":1}").has_value());
  auto o = ExactObject::Read("{\"a\":1,\"A\":\"x\",\"n\":null,\"b\":true,\"m\":-1,\"f\":1.5}");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->MemberCount(), 6u);
  EXPECT_EQ(o->Unsigned("a"), 1u);
  EXPECT_EQ(o->String("a"), nullptr);
  EXPECT_EQ(*o->String("A"), "x");
  EXPECT_EQ(o->String("n"), nullptr);
  EXPECT_EQ(o->Bool("b"), true);
  EXPECT_EQ(o->Unsigned("m"), std::nullopt);
  EXPECT_EQ(o->Unsigned("f"), std::nullopt);
}

}  // namespace
}  // namespace e2ee
