// The loopback companion on a terminal with two controllers, as a person
// runs it: the fake relay, the fake registry naming it and a wormhole mailbox
// on loopback ports; the companion from a package root of its own; and this
// test as controllers A and B (testkit's bootstrap client, Join, enrolment
// and Login agents and application controller). A joins over direct LAN with
// the port and password M shows, B through the relay with the relay details
// M shows; the person's answers are typed on the terminal. Every wait is on a
// line a program shows or on a peer's answer.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/e2e/console_lan_details.h"
#include "companion/cmd/qs-companion/e2e/product_controllers_scene.h"
#include "companion/cmd/qs-companion/e2e/relay_controller_steps.h"
#include "testkit/application_controller.h"
#include "testkit/companion_calls.h"
#include "testkit/proc_table.h"
#include "testkit/terminal_session.h"

namespace {

using namespace qscompanion::e2e;
using namespace std::chrono_literals;
using product_controllers::kReady;
using product_controllers::Lifecycle;
using product_controllers::ProductControllers;
using product_controllers::ReadAll;
using product_controllers::RelayDetails;

TEST_F(ProductControllers, ALANControllerAndARelayControllerJoinCallCloseAndAFreshOfferFollows) {
  ConsoleLANDetails lan;
  {
    auto s = Start();
    ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
    const auto firstOffer = ShowShort(*s, /*awaitCode=*/false);
    ASSERT_FALSE(HasFailure());

    // A: direct LAN with the port and password M shows.
    ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
    lan = ShowLAN(*s);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(JoinOverLAN(*s, lan, a_));
    auto appA = LoginOverLAN(*s, lan.port, a_, /*prompted=*/false);
    ASSERT_NE(appA, nullptr);
    testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a1"));
    ASSERT_NO_FATAL_FAILURE(Key(*s, "i", Lifecycle(1)));

    // B: the relay bootstrap with the details M shows, then the Join through
    // the route the connection information names.
    const RelayDetails relay = ShowRelay(*s);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(JoinThroughRelay(*s, relay, b_));
    EXPECT_NE(ReadAll(dialogRecord_).find(R"("other_connections":1)"), std::string::npos)
        << ReadAll(dialogRecord_);
    auto appB = LoginThroughRelay(trust_, b_, relayEndpoint_, [&] { return s->Output(); });
    ASSERT_NE(appB, nullptr);
    testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appB, "b1"));
    ASSERT_NO_FATAL_FAILURE(Key(*s, "i", Lifecycle(2)));

    // Both close; a fresh offer follows.
    for (auto* app : {appA.get(), appB.get()}) {
      auto ended = testkit::SessionEndCall(*app, "end");
      EXPECT_TRUE(ended.has_value()) << ended.error().Message();
    }
    const std::size_t closed = s->Output().size();
    appA.reset();
    appB.reset();
    ASSERT_NO_FATAL_FAILURE(AwaitConnections(*s, 0));
    ASSERT_TRUE(s->WaitFor(kReady, closed)) << s->Output();
    const auto freshOffer = ShowShort(*s, /*awaitCode=*/true);
    EXPECT_NE(freshOffer.first, firstOffer.first);
    EXPECT_FALSE(freshOffer.second.empty());

    ASSERT_NO_FATAL_FAILURE(Quit(*s));
    EXPECT_FALSE(testkit::LoopbackListening(lan.port));
    ExpectCleanEnd(*s);

    // The dialog's log: the progress renderer's one argument, its frames
    // (German), none visible while a consent prompt was open.
    const std::string log = ReadAll(dialogLog_);
    EXPECT_NE(log.find("args --startup-progress\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\{"format":"telvora-local-startup-display-v1","snapshot":)"
                        R"(\{"id":[0-9]+,"phase":[124],"visible":true\},"language":"de"\}\n)")))
        << log;
    EXPECT_NE(log.find(R"("phase":3,"visible":false})"), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("phase":3,"visible":true})"), std::string::npos) << log;
  }
}

// A restart on the same root asks neither realm nor name; the controller
// that joined over direct LAN logs in with its credential, asked for since
// no approval survives a restart, and calls. The restarted run's window
// starts when L is pressed again, later than the one the attachment was
// granted at its Join.
TEST_F(ProductControllers, AfterARestartTheLANControllerLogsInWhenAllowed) {
  ConsoleLANDetails lan;
  {
    auto s = Start();
    ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
    ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
    lan = ShowLAN(*s);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(JoinOverLAN(*s, lan, a_));
    auto appA = LoginOverLAN(*s, lan.port, a_, /*prompted=*/false);
    ASSERT_NE(appA, nullptr);
    testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a1"));
    appA.reset();
    ASSERT_NO_FATAL_FAILURE(Quit(*s));
  }

  auto s = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, false));
  ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
  lan = ShowLAN(*s);
  ASSERT_FALSE(HasFailure());
  auto appA = LoginOverLAN(*s, lan.port, a_, /*prompted=*/true);
  ASSERT_NE(appA, nullptr);
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a2"));
  appA.reset();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  EXPECT_FALSE(testkit::LoopbackListening(lan.port));
  ExpectCleanEnd(*s);
}

}  // namespace
