#include <condition_variable>

#include <fmt/format.h>

#include "base/timer.h"
#include "filebridge/cmd/virtual-file-bridge/program.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/log.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/offer.h"

namespace virtualfilebridge {

using virtualfilepipe::Log;

namespace {

// What the watcher waits for: a tick, the end of its context, or a
// session's posted result. Set from timer callbacks and session tasks under
// a leaf lock only.
struct WatchEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool tick = false;
  bool ended = false;
  bool sessionDone = false;
  bool stopped = false;  // no more ticks
  base::Timer timer;

  void Set(bool WatchEvents::* flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

void Arm(const std::shared_ptr<WatchEvents>& events, base::Duration interval) {
  std::lock_guard lock(events->mu);
  if (events->stopped) return;
  std::weak_ptr<WatchEvents> weak = events;
  events->timer = base::SharedTimers().After(interval, [weak, interval] {
    auto e = weak.lock();
    if (!e) return;
    e->Set(&WatchEvents::tick);
    Arm(e, interval);
  });
}

}  // namespace

base::Error watchOffers(const base::Context& ctx, const std::string& config,
                        const std::string& helper, base::Duration interval) {
  auto api = virtualfilepipe::OpenAPI(config);
  if (!api) return api.error();
  return WatchOffers(ctx, *api, helper, interval);
}

base::Error WatchOffers(const base::Context& ctx, const std::shared_ptr<virtualfilepipe::API>& api,
                        const std::string& helper, base::Duration interval) {
  if (interval <= base::Duration::zero()) return ErrInterval;
  Log("virtual file watcher started");
  auto events = std::make_shared<WatchEvents>();
  Arm(events, interval);
  base::ContextCallback onEnd = ctx.OnEnd([events] { events->Set(&WatchEvents::ended); });
  struct StopTicks {
    std::shared_ptr<WatchEvents> events;
    base::ContextCallback& onEnd;
    ~StopTicks() {
      onEnd.Detach();
      std::lock_guard lock(events->mu);
      events->stopped = true;
      events->timer.Stop();
    }
  } stopTicks{events, onEnd};

  std::shared_ptr<offerSession> active;
  std::string remembered;
  int failures = 0;
  // Ended sessions whose tasks may still be removing their stage folders:
  // the watcher returns only once they are gone, so that a process ending
  // right after it leaves no staged copy behind.
  std::vector<std::shared_ptr<base::Signal>> leaving;
  auto forgetActive = [&] {
    if (active && active->done->Posted()) {
      std::erase_if(leaving, [](const std::shared_ptr<base::Signal>& s) { return s->Notified(); });
      leaving.push_back(active->finished);
    }
    active.reset();
  };
  auto awaitLeaving = [&] {
    auto [ctx, done] =
        base::WithTimeout(base::Context::Background(), kStopGrace, base::SystemContinuousClock());
    for (const auto& s : leaving)
      if (s->Wait(ctx)) break;
    done();
  };
  auto stopActive = [&](std::string_view what) {
    base::Error err = stopOfferSession(active);
    forgetActive();
    if (err) Log(std::string(what) + ": " + err.Message());
  };

  for (;;) {
    bool tick = false;
    {
      std::unique_lock lock(events->mu);
      events->cv.wait(lock, [&] { return events->tick || events->ended || events->sessionDone; });
      if (events->ended) {
        lock.unlock();
        base::Error stopped = stopOfferSession(active);
        forgetActive();
        awaitLeaving();
        return stopped;
      }
      events->sessionDone = false;
      tick = events->tick;
      events->tick = false;
    }
    if (active && active->done->Posted()) {
      auto result = active->done->Wait(base::Context::Background());
      if (result && *result) {
        Log("virtual file offer ended: " + result->Message());
      } else {
        Log("virtual file helper released clipboard");
      }
      forgetActive();
    }
    if (!tick) continue;

    auto [pollCtx, pollDone] = base::WithTimeout(ctx, kPollLimit, base::SystemContinuousClock());
    auto current = virtualfilepipe::currentRemoteOffer(pollCtx, *api);
    pollDone();
    if (!current) {
      ++failures;
      if (failures >= kStaleFailures) {
        stopActive("withdraw stale virtual file offer");
        remembered.clear();
      }
      if (failures >= kFatalFailures) {
        awaitLeaving();
        return base::Error::Hiding(
            std::string(ErrServiceGone.Message()) + ": " + current.error().Message(),
            base::Join({ErrServiceGone, current.error()}));
      }
      continue;
    }
    failures = 0;
    if (!current->Available || current->Offer.ID.empty()) {
      if (active || !remembered.empty()) Log("remote file offer withdrawn");
      stopActive("withdraw disabled virtual file offer");
      remembered.clear();
      continue;
    }
    const std::string id = current->Offer.ID;
    if (id == remembered) continue;

    Log("virtual file watcher saw a new remote offer");
    stopActive("replace virtual file offer");
    remembered = id;
    auto [bindCtx, bindDone] = base::WithTimeout(ctx, kBindLimit, base::SystemContinuousClock());
    Log("virtual file watcher binding remote offer");
    auto bindings = virtualfilepipe::BindOffer(bindCtx, *api);
    Log(fmt::format("virtual file watcher bind finished: entries={} error={}",
                    bindings ? bindings->size() : 0,
                    bindings ? std::string("<nil>") : bindings.error().Message()));
    auto again = virtualfilepipe::currentRemoteOffer(bindCtx, *api);
    bindDone();
    if (bindings && again && again->Available && again->Offer.ID == id) {
      auto session = startOfferSession(api, std::move(*bindings), helper,
                                       [events] { events->Set(&WatchEvents::sessionDone); });
      if (!session) {
        Log("virtual file helper start: " + session.error().Message());
      } else {
        Log("virtual file helper started");
        active = std::move(*session);
      }
    } else if (!bindings) {
      Log("virtual file offer not published: " + bindings.error().Message());
    }
  }
}

}  // namespace virtualfilebridge
