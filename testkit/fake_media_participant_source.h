// A media participant source for tests, standing in for the product
// connection's: it hands out relay credentials for the requested media node
// (shaped like the turnaccess fixtures' grant: the node's TURN URL on the
// loopback address, a five-minute lifetime renewed after 200 s) packed by
// mediahandoff::Capture on a test continuous clock and a registry time the
// test sets.
//
//   testkit::FakeMediaParticipantSource fake;
//   auto ctx = cspapplication::ContextWithMediaParticipantSource(channelCtx, fake.Source());
//   fake.clock->Advance(10s);            // continuous time passes
//   fake.SetRegistryTime(earlier);       // the registry's clock lags behind
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/wall_time.h"
#include "companion/cspapplication/media.h"
#include "companion/internal/mediahandoff/mediahandoff.h"
#include "companion/turnaccess/credentials.h"
#include "mediaworker/continuous/testing/manual_clock.h"

namespace testkit {

class FakeMediaParticipantSource {
 public:
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5'000'000'000);

  void SetRegistryTime(base::WallTime t) {
    std::lock_guard lock(mu_);
    registry_ = t;
  }
  base::WallTime RegistryTime() {
    std::lock_guard lock(mu_);
    return registry_;
  }
  // Every call from now on fails.
  void SetFailing(bool failing) { failing_ = failing; }
  int Calls() const { return calls_; }

  cspapplication::MediaParticipantSource Source() {
    return [this](const base::Context& ctx, std::string_view node, std::string_view mode,
                  base::ByteView roots,
                  base::Duration) -> base::Result<cspapplication::MediaParticipant> {
      ++calls_;
      if (failing_) return base::Fail(icehandoff::ErrParticipantUnavailable);
      const base::WallTime now = RegistryTime();
      const std::int64_t seconds = *now.UnixMillis() / 1000;
      turnaccess::Credentials c;
      c.NodeID = std::string(node);
      c.URLs = {"turn:127.0.0.1:3478?transport=udp"};
      c.Username = std::to_string(seconds + 300) + ":grant";
      c.Password = turnaccess::SecretText("cGFzc3dvcmQtcGFzc3dvcmQ=");
      c.ExpiresAtSeconds = seconds + 300;
      c.RenewAfterSeconds = seconds + 200;
      auto captured =
          mediahandoff::Capture(ctx, clock, [this] { return RegistryTime(); }, mode, c, roots);
      if (!captured) return base::Fail(captured.error());
      return cspapplication::MediaParticipant{std::move(captured->Participant),
                                              captured->RenewalDelay};
    };
  }

 private:
  std::mutex mu_;
  base::WallTime registry_ = base::WallTime::FromUnixMillis(1767225610000);
  std::atomic<bool> failing_{false};
  std::atomic<int> calls_{0};
};

}  // namespace testkit
