#include "companion/cmd/qs-companion/productlan/lan_errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace productlan {
namespace {

using cspcompanionrecords::ProtocolHostError;
using cspcompanionrecords::ProtocolHostErrors;

TEST(SafeProductLANFailurePhase, KeepsOnlyKnownPhases) {
  const struct {
    const char* cause;  // nullptr: no cause
    const char* phase;
  } cases[] = {
      {nullptr, "phase unavailable"},
      {"Companion login KE3 rejected: detail", "Companion login KE3 rejected"},
      {"Companion login KE3 rejected", "Companion login KE3 rejected"},
      {"LOGIN_UNAVAILABLE: x: y", "LOGIN_UNAVAILABLE"},
      {"protocol frame payload unavailable: eof", "protocol frame payload unavailable"},
      {"Companion login reconciliation transport failed: reset",
       "Companion login reconciliation transport failed"},
      {"Companion login runtime configuration rejected",
       "Companion login runtime configuration rejected"},
      {"Companion login KE3 rejected by peer 10.0.0.5", "other protocol failure"},
      {"companion login ke3 rejected: x", "other protocol failure"},
      {" Companion login KE3 rejected: x", "other protocol failure"},
      {"peer said: Companion login KE3 rejected", "other protocol failure"},
      {"", "other protocol failure"},
  };
  for (const auto& c : cases) {
    const base::Error cause = c.cause ? base::Error::New(c.cause) : base::Error();
    EXPECT_EQ(safeProductLANFailurePhase(cause), c.phase) << (c.cause ? c.cause : "(none)");
  }
  // A wrapped cause is read by its whole text.
  EXPECT_EQ(safeProductLANFailurePhase(
                base::Wrap(base::Error::New("eof"), "Companion login PoP transport failed")),
            "Companion login PoP transport failed");
}

// Offers one report once the channel has room for it, so that none is dropped.
void OfferWhenRead(ProtocolHostErrors& ch, ProtocolHostError e) {
  while (!ch.Offer(e)) std::this_thread::yield();
}

TEST(ReportProductLANErrors, ReportsTheFourCodesAndConsumesTheRest) {
  ProtocolHostErrors ch;
  std::vector<std::string> reported;
  std::thread reporter([&] {
    reportProductLANErrors(ch, [&](const base::Error& e) { reported.push_back(e.Message()); });
  });
  const base::Error ke3 = base::Error::New("Companion login KE3 rejected: bad proof from 10.0.0.5");
  const ProtocolHostError sent[] = {
      {"login", "LOGIN_FAILED", ke3},
      {"join", "PASSWORD_REJECTED", ke3},
      {"join", "JOIN_FAILED", base::Error::New("secret detail")},
      {"lan", "PASSWORD_REQUIRED", base::Error()},
      {"application", "APPLICATION_ENDED", base::Error()},
      {"lan", "PRELOGIN_CAPACITY_REACHED", base::Error()},
      {"lan", "LISTENER_UNAVAILABLE", base::Error::New("protocol frame kind rejected: 7")},
      {"lan", "RECONCILIATION_FAILED", ke3},
      {"lan", "login_failed", ke3},
  };
  for (const auto& e : sent) OfferWhenRead(ch, e);
  ch.Close();
  reporter.join();
  const std::vector<std::string> want = {
      "Companion LAN login: LOGIN_FAILED (Companion login KE3 rejected)",
      "Companion LAN join: JOIN_FAILED (other protocol failure)",
      "Companion LAN application: APPLICATION_ENDED (phase unavailable)",
      "Companion LAN lan: LISTENER_UNAVAILABLE (protocol frame kind rejected)",
  };
  EXPECT_EQ(reported, want);
}

TEST(ReportProductLANErrors, WithoutReportFunctionDrainsUntilClosed) {
  ProtocolHostErrors ch;
  std::thread reporter([&] { reportProductLANErrors(ch, nullptr); });
  OfferWhenRead(ch, {"login", "LOGIN_FAILED", base::Error()});
  OfferWhenRead(ch, {"lan", "PASSWORD_REQUIRED", base::Error()});
  ch.Close();
  reporter.join();
  EXPECT_FALSE(ch.Offer({"lan", "LOGIN_FAILED", base::Error()}));
}

TEST(ProtocolHostErrors, HoldsReportsUpToItsRoomAndHandsThemOutAfterClose) {
  ProtocolHostErrors ch(2);
  EXPECT_TRUE(ch.Offer({"lan", "LOGIN_FAILED", base::Error()}));
  EXPECT_TRUE(ch.Offer({"lan", "JOIN_FAILED", base::Error()}));
  EXPECT_FALSE(ch.Offer({"lan", "LAN_DISABLED", base::Error()}));  // full: dropped
  ch.Close();
  EXPECT_FALSE(ch.Offer({"lan", "LOGIN_FAILED", base::Error()}));
  EXPECT_EQ(ch.Receive()->Code, "LOGIN_FAILED");
  EXPECT_EQ(ch.Receive()->Code, "JOIN_FAILED");
  EXPECT_FALSE(ch.Receive().has_value());
}

}  // namespace
}  // namespace productlan
