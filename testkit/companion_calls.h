// The agent calls a controller's road test sends over an application channel
// to the companion (tests only), and the check of the fake core's answer.
//
//   testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*app, "r1"));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "companion/cspapplication/envelope.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/companion_call_requests.h"

namespace testkit {

// The fake core's answer to SystemInfoCall.
inline void ExpectSystemInfoAnswered(const base::Result<cspapplication::Message>& answer) {
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  const std::string result(base::AsString(answer->Payload));
  auto read = linkapi::ReadResult(result);
  ASSERT_TRUE(read.has_value()) << result;
  EXPECT_EQ(read->State, "completed") << result;
  EXPECT_NE(result.find("\"operation\":\"system.info\""), std::string::npos) << result;
}

}  // namespace testkit
