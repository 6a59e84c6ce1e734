// Many channels of one ledger, each with a full window of calls in flight at
// once; run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspapplication/server_testing.h"

namespace cspapplication {
namespace {

TEST(ServerRaceTest, SixteenCallsOnEachOfFourChannels) {
  constexpr int kChannels = 4, kCalls = 16, kRounds = 3;
  auto ledger = NewResourceLedger();
  std::vector<std::unique_ptr<ServedChannel>> channels;
  for (int c = 0; c < kChannels; ++c) {
    auto ch = std::make_unique<ServedChannel>();
    // One channel per attachment: 16 in flight each, 64 in all.
    ch->resolver->SetSnapshot(testkit::ValidBindingSnapshot(std::uint8_t(c + 1)));
    ch->ledger = ledger;
    ch->config.Ledger = ledger;
    ch->config.ChannelKey = testkit::TestChannelKey(std::uint8_t(c + 1));
    // Every call of a round waits until all of the round's calls are running.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    ch->dispatcher->OnCall = [arrived](const base::Context&,
                                       const InternalCall& call) -> base::Result<base::Bytes> {
      const int round =
          std::stoi(call.Request.RequestID.substr(1, call.Request.RequestID.find('-') - 1));
      ++*arrived;
      while (arrived->load() < (round + 1) * kCalls) std::this_thread::yield();
      return Bytes(CompletedCallDocument(call.Request.RequestID));
    };
    ch->Start();
    channels.push_back(std::move(ch));
  }
  std::vector<std::thread> controllers;
  std::atomic<int> answered{0};
  for (auto& ch : channels)
    controllers.emplace_back([&, c = ch.get()] {
      std::thread reader([&] {
        for (int i = 0; i < kCalls * kRounds; ++i) {
          auto m = c->controller().Read();
          if (m && m->ErrorCode.empty()) ++answered;
          // Another round may start once this one is answered.
        }
      });
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kCalls; ++i) {
          std::string id = "r" + std::to_string(r) + "-" + std::to_string(i);
          c->controller().SendRequest(id, MethodCall,
                                      Bytes(testkit::CallRequestPayload(id, "echo")));
        }
        WaitUntil([&] {
          return c->ledger->Snapshot(c->config.ChannelKey).ChannelInFlight == 0 &&
                 c->ledger->Snapshot(c->config.ChannelKey).ChannelRetained == (r + 1) * kCalls;
        });
      }
      reader.join();
    });
  for (std::thread& t : controllers) t.join();
  EXPECT_EQ(answered.load(), kChannels * kCalls * kRounds);
  EXPECT_EQ(ledger->Snapshot(channels[0]->config.ChannelKey).Channels, kChannels);
  for (auto& ch : channels) {
    EXPECT_TRUE(ch->Serving());
    ch->server->Close();
    EXPECT_ERROR(ch->End(), ErrChannelClosedLocally);
    ch->server->WaitOperations();
  }
  EXPECT_EQ(ledger->Snapshot(channels[0]->config.ChannelKey).Reservations, 0);
}

}  // namespace
}  // namespace cspapplication
