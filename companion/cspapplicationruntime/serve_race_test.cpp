// A composed channel under many calls at once while a newer login
// supersedes it (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <latch>
#include <set>

#include "companion/cspapplicationruntime/serve_fixture_testing.h"

namespace cspapplicationruntime::testing {
namespace {

constexpr int kCalls = 16;

std::string ReadCallOf(int i) {
  const std::string id = "r" + std::to_string(i);
  return R"({"request_id":")" + id +
         R"(","operation":"companion_exec_read","arguments":{"process_ref":"p-)" +
         std::to_string(i) + R"("},"deadline":{"kind":"controller_wait_until","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

TEST_F(ServeFixture, SixteenCallsAtOnceAndADrain) {
  std::latch arrived(kCalls);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  native->Reply = [&](const base::Context&,
                      const testkit::NativeCallSeen&) -> base::Result<std::string> {
    arrived.count_down();
    released.wait();
    return testkit::FakeNativeCaller::CompletedReply(R"({"lines":[]})");
  };
  host = MakeHost(Config());
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());

  // One writer, one reader, as on the wire; the calls run at once.
  std::set<std::string> answered;
  std::jthread reader([&] {
    for (int i = 0; i < kCalls; ++i) {
      auto m = s.pair.Controller->Read();
      if (!m) break;
      answered.insert(m->RequestID);
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(s.pair.Controller->SendRequest("r" + std::to_string(i), cspapplication::MethodCall,
                                                base::AsBytes(ReadCallOf(i))));
  }
  arrived.wait();

  // A newer login of the attachment: the channel stops reading and ends
  // once the calls in flight have answered.
  LoginSpec next = spec;
  next.generation = 2;
  next.channel = 0x43;
  auto successor = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), next);
  successor.Authorization = Result(nullptr).Authorization;
  auto adopted = sup->AdoptCommittedLogin(
      attachsupervisor::testing_util::Handoff(std::move(successor)), LoginNow(), nullptr);
  ASSERT_TRUE(adopted) << testkit::ErrorOf(adopted);
  release.set_value();

  base::Error err = attachsupervisor::testing_util::Watchdog(s.result, "the superseded channel");
  EXPECT_TRUE(base::Is(err, cspapplication::ErrPredecessorDrained)) << err.Message();
  reader.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  {
    std::lock_guard lock(native->Mu);
    EXPECT_EQ(native->Seen.size(), static_cast<std::size_t>(kCalls));
  }
  EXPECT_EQ(sup->WaitingInventory().ApplicationRuntimes, 0);
  EXPECT_EQ(sup->WaitingInventory().MobileOperationAdmissions, 0);
}

}  // namespace
}  // namespace cspapplicationruntime::testing
