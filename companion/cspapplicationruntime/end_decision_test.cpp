#include "companion/cspapplicationruntime/end_decision.h"
#include "companion/cspapplicationruntime/runtime.h"

#include <gtest/gtest.h>

#include "companion/cspapplication/server.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/owner.h"
#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

TEST(EndDecision, Table) {
  const base::Error transport = base::Error::Fixed("connection reset");
  const base::Error ended = cspapplication::ErrSessionEnded;
  const base::Error leaseEnded = base::Wrap(cspcustomeraccess::ErrLeaseEnded, "session");
  const base::Error restricted = cspcustomeraccess::ErrSessionRightsRestricted;
  const base::Error clock = cspcontinuous::ErrClockUnavailable;
  struct Row {
    const char* name;
    EndFacts facts;
    bool normal;
    std::string_view reason;
    base::Error result;  // compared by identity and text
  };
  const Row rows[] = {
      {"customer lease ended",
       {leaseEnded, ended, false, false, {}},
       false,
       "authorization_expired",
       ErrAuthorizationExpired},
      {"customer lease ended beats expiry",
       {leaseEnded, transport, true, true, {}},
       false,
       "authorization_expired",
       ErrAuthorizationExpired},
      {"another customer cause",
       {restricted, ended, false, false, {}},
       false,
       "locally_stopped",
       restricted},
      {"expired at the end",
       {{}, transport, true, true, {}},
       false,
       "authorization_expired",
       ErrAuthorizationExpired},
      {"context ended", {{}, transport, false, true, {}}, false, "context_cancelled", transport},
      {"transport closed", {{}, transport, false, false, {}}, false, "transport_closed", transport},
      {"transport closed, clock failed",
       {{}, transport, false, false, clock},
       false,
       "transport_closed",
       clock},
      {"no serve result at all", {{}, {}, false, false, {}}, false, "transport_closed", {}},
      {"normal session end", {{}, ended, false, false, {}}, true, "normal_session_end", {}},
      {"normal end though expired", {{}, ended, true, true, {}}, true, "normal_session_end", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const EndDecision d = decideEnd(r.facts);
    EXPECT_EQ(d.normal, r.normal);
    EXPECT_EQ(d.reason, r.reason);
    if (r.result)
      EXPECT_TRUE(testkit::IsError(d.result, r.result)) << d.result;
    else
      EXPECT_FALSE(d.result) << d.result;
  }
  EXPECT_EQ(ErrAuthorizationExpired.Message(), "Link application authorization expired");
}

TEST(SessionExpiry, AuthorizationExpiryOrEightHours) {
  const auto start = base::WallTime::FromUnixMillis(1'800'000'000'000);
  const auto expiry = base::WallTime::FromUnixMillis(1'800'000'600'000);
  auto e = sessionExpiry(expiry, start);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, expiry);
  e = sessionExpiry(base::WallTime(), start);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, base::WallTime::FromUnixMillis(1'800'000'000'000 + 8 * 3'600'000));
  // An expiry that has passed is kept; the lifetime limit refuses it.
  const auto past = base::WallTime::FromUnixMillis(1);
  e = sessionExpiry(past, start);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, past);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(sessionExpiry(base::WallTime(), base::WallTime())),
                               ErrAuthorizationExpired));
}

}  // namespace
}  // namespace cspapplicationruntime
