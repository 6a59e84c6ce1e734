// The result checks: a result without a value fails the test where it is read,
// with its error, instead of throwing bad_expected_access or reading the error
// of a value.
#include "testkit/error_assert.h"

#include <gtest/gtest-spi.h>

#include <memory>
#include <string>

#include "testkit/must.h"

namespace testkit {
namespace {

const base::Error kRefused = base::Error::Fixed("refused for the test");

base::Result<std::unique_ptr<int>> Made(bool ok) {
  if (!ok) return base::Fail(kRefused);
  return std::make_unique<int>(7);
}

base::Result<void> Done(bool ok) {
  if (!ok) return base::Fail(kRefused);
  return {};
}

// The statements of EXPECT_FATAL_FAILURE cannot see locals; ASSERT_VALUE ends
// the statement by the exception GoogleTest keeps for failures already reported.
void ReadMissingValue() {
  try {
    (void)ASSERT_VALUE(Made(false));
  } catch (const testing::AssertionException&) {
  }
}

void ReadMissingVoid() {
  try {
    ASSERT_VALUE(Done(false));
  } catch (const testing::AssertionException&) {
  }
}

TEST(ErrorAssert, ValuesAreYieldedAsTheResultHeldThem) {
  std::unique_ptr<int> moved = ASSERT_VALUE(Made(true));
  EXPECT_EQ(*moved, 7);
  auto named = Made(true);
  ASSERT_TRUE(named) << named.error();
  int* held = named->get();
  EXPECT_EQ(ASSERT_VALUE(named).get(), held) << "a named result is read in place";
  ASSERT_VALUE(Done(true));
}

TEST(ErrorAssert, AMissingValueIsAFatalFailureNamingTheExpressionAndError) {
  EXPECT_FATAL_FAILURE(ReadMissingValue(), "Made(false): refused for the test");
  EXPECT_FATAL_FAILURE(ReadMissingVoid(), "Done(false): refused for the test");
}

TEST(ErrorAssert, ErrorOfAValueIsNoError) {
  EXPECT_FALSE(ErrorOf(Made(true)));
  EXPECT_ERROR(ErrorOf(Made(false)), kRefused);
  EXPECT_RESULT_ERROR(Done(false), kRefused);
}

TEST(FixtureMust, AMissingValueThrowsAFaultNamingTheStepAndError) {
  EXPECT_EQ(*TESTKIT_MUST(Made(true)), 7);
  try {
    (void)TESTKIT_MUST(Made(false));
    ADD_FAILURE() << "no fault thrown";
  } catch (const FixtureFault& fault) {
    EXPECT_TRUE(std::string(fault.what()).ends_with(": Made(false): refused for the test"))
        << fault.what();
  }
  EXPECT_THROW(TESTKIT_MUST(kRefused), FixtureFault);
  EXPECT_NO_THROW(TESTKIT_MUST(base::Error()));
  EXPECT_THROW((void)Must(Made(false), "making"), FixtureFault);
}

}  // namespace
}  // namespace testkit
