#include "base/timer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/timer_watch.h"

namespace base {

namespace {

enum class EntryState { kPending, kFired, kStopped };

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: timer service: %s failed (errno %d)\n", what, errno);
  std::abort();
}

// ---- The blocked-callback watch (timer_watch.h) ------------------------------
// Off unless a test installs it: then each callback costs a few clock reads
// and one read of the thread's schedstat.

using Watch = timer_testing::BlockedCallbackWatch;

std::atomic<bool> watching{false};

std::mutex& WatchMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Watch>& WatchSlot() {  // guarded by WatchMu()
  static std::shared_ptr<const Watch> slot;
  return slot;
}

std::shared_ptr<const Watch> CurrentWatch() {
  if (!watching.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(WatchMu());
  return WatchSlot();
}

std::int64_t ClockNanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A kernel figures file the calling thread keeps open and reads anew each time.
class procFile {
 public:
  explicit procFile(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~procFile() {
    if (fd_ >= 0) close(fd_);
  }
  procFile(const procFile&) = delete;
  procFile& operator=(const procFile&) = delete;

  // The file's text into buf, NUL-ended; false when it cannot be read.
  template <std::size_t N>
  bool Read(char (&buf)[N]) const {
    if (fd_ < 0) return false;
    const ssize_t n = pread(fd_, buf, N - 1, 0);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
  }

 private:
  int fd_;
};

// The calling thread's time spent ready in the run queue, in nanoseconds (the
// second figure of /proc/thread-self/schedstat); -1 when it cannot be read.
std::int64_t RunQueueNanos() {
  thread_local procFile file("/proc/thread-self/schedstat");
  char buf[128];
  if (!file.Read(buf)) return -1;
  char* end = nullptr;
  // A kernel without the figures writes zeros; this thread has run.
  if (std::strtoll(buf, &end, 10) <= 0 || end == buf) return -1;
  const char* second = end;
  std::int64_t waited = std::strtoll(second, &end, 10);
  return end == second ? -1 : waited;
}

// The machine's time with a task stalled for memory (reclaim, pages read
// back in), in microseconds: the "some total" of /proc/pressure/memory; -1
// where the kernel keeps no pressure figures.
std::int64_t MemoryStallMicros() {
  thread_local procFile file("/proc/pressure/memory");
  char buf[256];
  if (!file.Read(buf)) return -1;
  const char* total = std::strstr(buf, "total=");  // the first line's: "some"
  if (total == nullptr) return -1;
  char* end = nullptr;
  const std::int64_t micros = std::strtoll(total + 6, &end, 10);
  return end == total + 6 ? -1 : micros;
}

struct ThreadSample {
  std::int64_t wall = 0;
  std::int64_t cpu = 0;
  std::int64_t queued = -1;
  long majorFaults = 0;
  long voluntaryWaits = 0;
  long processMajorFaults = 0;
  std::int64_t memoryStall = -1;
  static ThreadSample Take() {
    rusage thread{}, process{};
    getrusage(RUSAGE_THREAD, &thread);
    getrusage(RUSAGE_SELF, &process);
    return {ClockNanos(CLOCK_MONOTONIC),
            ClockNanos(CLOCK_THREAD_CPUTIME_ID),
            RunQueueNanos(),
            thread.ru_majflt,
            thread.ru_nvcsw,
            process.ru_majflt,
            MemoryStallMicros()};
  }
};

void ReportIfBlocked(const Watch& watch, const ThreadSample& before, const std::type_info& type) {
  ThreadSample after = ThreadSample::Take();
  std::int64_t elapsed = after.wall - before.wall;
  std::int64_t blocked = elapsed - (after.cpu - before.cpu);
  const bool queueKnown = before.queued >= 0 && after.queued >= 0;
  if (queueKnown) blocked -= after.queued - before.queued;
  if (blocked <= watch.bound.count()) return;
  timer_testing::BlockedCallback c{Duration(blocked), Duration(elapsed), queueKnown, &type,
                                   after.majorFaults - before.majorFaults};
  c.voluntaryWaits = after.voluntaryWaits - before.voluntaryWaits;
  c.processMajorFaults = after.processMajorFaults - before.processMajorFaults;
  if (before.memoryStall >= 0 && after.memoryStall >= 0)
    c.memoryStall = std::chrono::microseconds(after.memoryStall - before.memoryStall);
  watch.handler(c);
}
}  // namespace

namespace timer_testing {

BlockedCallbackWatch SetBlockedCallbackWatch(BlockedCallbackWatch watch) {
  auto next = watch.handler ? std::make_shared<const Watch>(std::move(watch)) : nullptr;
  std::lock_guard lock(WatchMu());
  std::shared_ptr<const Watch> previous = std::move(WatchSlot());
  WatchSlot() = std::move(next);
  watching.store(WatchSlot() != nullptr, std::memory_order_release);
  return previous ? *previous : Watch{};
}

}  // namespace timer_testing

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
  std::condition_variable armed;  // notified at each arming (WaitForTimerDueAt)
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
    while (!stopping && !pending.empty() && pending.begin()->first.first <= clock->Now().Nanos()) {
      std::shared_ptr<Entry> entry = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      entry->state = EntryState::kFired;
      std::function<void()> fn = std::move(entry->fn);
      lock.unlock();
      std::shared_ptr<const timer_testing::BlockedCallbackWatch> watch = CurrentWatch();
      ThreadSample before = watch ? ThreadSample::Take() : ThreadSample{};
      const std::type_info* type = watch ? &fn.target_type() : nullptr;
      fn();
      fn = nullptr;  // the callback's captures die off the lock too
      entry.reset();
      if (watch) ReportIfBlocked(*watch, before, *type);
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
  if (fds[0].revents & POLLIN) [[maybe_unused]]
    ssize_t n = read(wakeFd, &drained, sizeof drained);
  if (count == 2 && (fds[1].revents & POLLIN)) [[maybe_unused]]
    ssize_t n = read(timerFd, &drained, sizeof drained);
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
    core_->armed.notify_all();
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
  core_->armed.notify_all();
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

namespace timer_testing {

bool WaitForTimerDueAt(const TimerService& timers, ContinuousTime due, Duration limit) {
  auto& core = *timers.core_;
  const std::int64_t at = due.Nanos();
  std::unique_lock lock(core.mu);
  return core.armed.wait_for(lock, limit, [&] {
    if (core.stopping) return true;
    auto it = core.pending.lower_bound({at, 0});
    return it != core.pending.end() && it->first.first == at;
  }) && !core.stopping;
}

}  // namespace timer_testing

}  // namespace base
