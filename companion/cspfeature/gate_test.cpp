#include "companion/cspfeature/gate.h"

#include <gtest/gtest.h>

#include "testkit/error_assert.h"

namespace cspfeature {
namespace {

TEST(Gate, RequirePassesOnlyTheGatesOwnNonZeroMode) {
  struct Case {
    MutationMode gate;
    MutationMode required;
    bool passes;
  };
  const Case cases[] = {
      {2, 2, true},  {2, 1, false}, {2, 0, false}, {2, 3, false},
      {0, 0, false}, {0, 2, false}, {1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gate " << int(c.gate) << ", required " << int(c.required));
    const Gate gate(c.gate);
    EXPECT_EQ(gate.Mode(), c.gate);
    if (c.passes) {
      EXPECT_FALSE(gate.Require(c.required));
      EXPECT_FALSE(Require(&gate, c.required));
    } else {
      EXPECT_ERROR(gate.Require(c.required), ErrMutationPath);
      EXPECT_ERROR(Require(&gate, c.required), ErrMutationPath);
    }
  }
}

TEST(Gate, AnAbsentGateHasModeZeroAndPassesNothing) {
  EXPECT_EQ(Mode(nullptr), 0);
  for (MutationMode m : {0, 1, 2}) EXPECT_ERROR(Require(nullptr, m), ErrMutationPath);
}

}  // namespace
}  // namespace cspfeature
