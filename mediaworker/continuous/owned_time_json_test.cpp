#include "mediaworker/continuous/owned_time_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testkit/error_assert.h"

namespace continuous {
namespace {

TEST(OwnedTimeJSONTest, WritesTheFixedFormAndReadsItBack) {
  OwnedTimeAnchor anchor{1'000'000'000'000, 5'000'000'000, 600'000'000'000};
  std::string json = MarshalOwnedTimeAnchor(anchor);
  EXPECT_EQ(
      json,
      R"({"registry_unix_ns":1000000000000,"continuous_ns":5000000000,"valid_for_ns":600000000000})");
  EXPECT_EQ(ASSERT_VALUE(UnmarshalOwnedTimeAnchor(json)), anchor);

  OwnedTimeAnchor extremes{std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min(), 0};
  EXPECT_EQ(ASSERT_VALUE(UnmarshalOwnedTimeAnchor(MarshalOwnedTimeAnchor(extremes))), extremes);
  // Member order and white space are the writer's business, not the reader's.
  EXPECT_EQ(ASSERT_VALUE(UnmarshalOwnedTimeAnchor(
                R"( { "valid_for_ns" : 3, "continuous_ns" : 2, "registry_unix_ns" : 1 } )")),
            (OwnedTimeAnchor{1, 2, 3}));
}

TEST(OwnedTimeJSONTest, Refusals) {
  const char* cases[] = {
      R"({"registry_unix_ns":1,"continuous_ns":2})",
      R"({"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3,"extra":4})",
      R"({"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3,"valid_for_ns":3})",
      R"({"Registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":1.5,"continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":1e3,"continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":"1","continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":null,"continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":9223372036854775808,"continuous_ns":2,"valid_for_ns":3})",
      R"({"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3} x)",
      R"([1,2,3])",
      "",
  };
  for (const char* json : cases) {
    auto got = UnmarshalOwnedTimeAnchor(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_TRUE(got.error().SameAs(ErrOwnedTimeUnavailable)) << json;
  }
  std::string padded = R"({"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3)";
  padded += std::string(kMaxOwnedTimeAnchorJSON - padded.size() - 1, ' ') + "}";
  EXPECT_TRUE(UnmarshalOwnedTimeAnchor(padded).has_value());
  padded.insert(padded.size() - 1, 1, ' ');
  EXPECT_FALSE(UnmarshalOwnedTimeAnchor(padded).has_value());
}

}  // namespace
}  // namespace continuous
