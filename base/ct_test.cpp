#include "base/ct.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

TEST(ConstantTime, Equal) {
  struct Case {
    const char* name;
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same", {1, 2, 3, 4}, {1, 2, 3, 4}, true},
      {"both empty", {}, {}, true},
      {"first byte", {9, 2, 3, 4}, {1, 2, 3, 4}, false},
      {"last byte", {1, 2, 3, 4}, {1, 2, 3, 5}, false},
      {"prefix", {1, 2, 3}, {1, 2, 3, 4}, false},
      {"one empty", {}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.name;
  }
}

TEST(ConstantTime, IsAllZero) {
  EXPECT_TRUE(IsAllZero({}));
  EXPECT_TRUE(IsAllZero(Bytes(33)));
  Bytes last(33);
  last.back() = 0x80;
  EXPECT_FALSE(IsAllZero(last));
  EXPECT_FALSE(IsAllZero(Bytes{1}));
}

}  // namespace
}  // namespace base::crypto
