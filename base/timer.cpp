#include "base/timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace {

enum class EntryState { kPending, kFired, kStopped };

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: timer service: %s failed (errno %d)\n", what, errno);
  std::abort();
}

}  // namespace

struct Timer::Entry {
  std::pair<std::int64_t, std::uint64_t> key;
  // Both guarded by the core's lock.
  std::function<void()> fn;
  EntryState state = EntryState::kPending;
};

struct Timer::Core {
  const ContinuousClock* clock = nullptr;
  TimerService::Mode mode = TimerService::Mode::kDriven;

  mutable std::mutex mu;
  std::condition_variable passDone;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> pending;
  std::uint64_t nextSeq = 0;
  std::uint64_t requestedPass = 0;
  std::uint64_t completedPass = 0;
  bool stopping = false;
  std::thread::id threadId;

  int wakeFd = -1;
  int timerFd = -1;
  std::thread thread;

  void Wake() const {
    std::uint64_t one = 1;
    // A full counter still wakes the thread, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  void Run();
  void Sleep(std::optional<std::int64_t> nextDue);
};

void Timer::Core::Run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    std::uint64_t pass = requestedPass;
    while (!stopping && !pending.empty() &&
           pending.begin()->first.first <= clock->Now().Nanos()) {
      std::shared_ptr<Entry> entry = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      entry->state = EntryState::kFired;
      std::function<void()> fn = std::move(entry->fn);
      lock.unlock();
      fn();
      fn = nullptr;  // the callback's captures die off the lock too
      entry.reset();
      lock.lock();
    }
    completedPass = pass;
    passDone.notify_all();
    if (stopping) break;
    std::optional<std::int64_t> nextDue;
    if (!pending.empty()) nextDue = pending.begin()->first.first;
    lock.unlock();
    Sleep(nextDue);
    lock.lock();
  }
}

void Timer::Core::Sleep(std::optional<std::int64_t> nextDue) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {timerFd, POLLIN, 0}};
  nfds_t count = 1;
  if (mode == TimerService::Mode::kBootTime) {
    itimerspec spec{};
    if (nextDue) {
      std::int64_t due = *nextDue < 1 ? 1 : *nextDue;
      spec.it_value.tv_sec = due / 1000000000;
      spec.it_value.tv_nsec = due % 1000000000;
    }
    if (timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) Die("timerfd_settime");
    count = 2;
  }
  while (poll(fds, count, -1) < 0) {
    if (errno != EINTR) Die("poll");
  }
  std::uint64_t drained = 0;
  if (fds[0].revents & POLLIN) [[maybe_unused]] ssize_t n = read(wakeFd, &drained, sizeof drained);
  if (count == 2 && (fds[1].revents & POLLIN))
    [[maybe_unused]] ssize_t n = read(timerFd, &drained, sizeof drained);
}

bool Timer::Stop() {
  if (!entry_) return false;
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return false;
  std::function<void()> fn;
  {
    std::lock_guard lock(core->mu);
    if (entry_->state != EntryState::kPending) return false;
    core->pending.erase(entry_->key);
    entry_->state = EntryState::kStopped;
    fn = std::move(entry_->fn);
  }
  return true;
}

bool Timer::Pending() const {
  if (!entry_) return false;
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mu);
  return entry_->state == EntryState::kPending;
}

TimerService::TimerService(const ContinuousClock& clock, Mode mode)
    : core_(std::make_shared<Timer::Core>()) {
  core_->clock = &clock;
  core_->mode = mode;
  core_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core_->wakeFd < 0) Die("eventfd");
  if (mode == Mode::kBootTime) {
    core_->timerFd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (core_->timerFd < 0) Die("timerfd_create");
  }
  std::lock_guard lock(core_->mu);
  Timer::Core* core = core_.get();
  core_->thread = std::thread([core] { core->Run(); });
  core_->threadId = core_->thread.get_id();
}

TimerService::~TimerService() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    for (auto& [key, entry] : core_->pending) {
      entry->state = EntryState::kStopped;
      dropped.push_back(std::move(entry->fn));
    }
    core_->pending.clear();
    core_->passDone.notify_all();
  }
  core_->Wake();
  core_->thread.join();
  close(core_->wakeFd);
  if (core_->timerFd >= 0) close(core_->timerFd);
}

Timer TimerService::At(ContinuousTime due, std::function<void()> fn) {
  auto entry = std::make_shared<Timer::Entry>();
  entry->fn = std::move(fn);
  bool earliest = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) {
      entry->state = EntryState::kStopped;
      return Timer(std::move(entry), core_);
    }
    entry->key = {due.Nanos(), core_->nextSeq++};
    auto [it, inserted] = core_->pending.emplace(entry->key, entry);
    earliest = it == core_->pending.begin();
  }
  if (earliest) core_->Wake();
  return Timer(std::move(entry), core_);
}

Timer TimerService::After(Duration d, std::function<void()> fn) {
  return At(core_->clock->Now() + d, std::move(fn));
}

void TimerService::Post(std::function<void()> fn) { At(ContinuousTime::Min(), std::move(fn)); }

void TimerService::ClockMoved() {
  std::unique_lock lock(core_->mu);
  std::uint64_t pass = ++core_->requestedPass;
  core_->Wake();
  if (std::this_thread::get_id() == core_->threadId) return;
  core_->passDone.wait(lock, [&] { return core_->completedPass >= pass || core_->stopping; });
}

std::size_t TimerService::PendingCount() const {
  std::lock_guard lock(core_->mu);
  return core_->pending.size();
}

const ContinuousClock& TimerService::Clock() const { return *core_->clock; }

TimerService& SharedTimers() { return SystemContinuousClock().Timers(); }

}  // namespace base
