#include "base/connection_tasks.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace base {

struct ConnectionTasks::Shared {
  struct Entry {
    std::uint64_t id = 0;
    std::function<void()> close;
    std::function<bool()> pending;
    std::thread thread;
    std::uint64_t since = 0;  // when it began to wait for a request
    ContinuousTime admitted;
    bool requested = false;  // has reported a complete request
    bool serving = false;
    bool closing = false;  // closed for a newcomer, or by CloseWaiting
    bool finished = false;
  };

  Shared(std::size_t c, Duration f, ContinuousClock& k)
      : cap(std::max<std::size_t>(c, 1)), firstRead(std::max(f, Duration::zero())), clock(k) {}

  Entry* Find(std::uint64_t id) {
    for (Entry& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }

  // Closed for a newcomer and still waiting, so about to end.
  std::size_t Ending() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [](const Entry& e) { return e.closing && !e.finished && !e.serving; }));
  }

  // Still in its first-read window at `now`.
  bool Fresh(const Entry& e, ContinuousTime now) const {
    return !e.requested && now < e.admitted + firstRead;
  }

  // The connection that has waited longest for a request, not yet closed and
  // past its first-read window; one with unread input only when every
  // candidate has some.
  Entry* Oldest(ContinuousTime now) {
    Entry* best = nullptr;
    bool bestPending = false;
    for (Entry& e : entries) {
      if (e.finished || e.serving || e.closing || Fresh(e, now)) continue;
      const bool pending = e.pending && e.pending();
      if (best == nullptr || (bestPending && !pending) ||
          (bestPending == pending && e.since < best->since)) {
        best = &e;
        bestPending = pending;
      }
    }
    return best;
  }

  // When the first of the connections now in their first-read window leaves
  // it, if any does.
  std::optional<ContinuousTime> FirstWindowEnd(ContinuousTime now) const {
    std::optional<ContinuousTime> end;
    for (const Entry& e : entries) {
      if (e.finished || e.serving || e.closing || !Fresh(e, now)) continue;
      if (!end || e.admitted + firstRead < *end) end = e.admitted + firstRead;
    }
    return end;
  }

  // A place must be made by closing one more connection.
  bool MustEvict() const { return running >= cap && running - Ending() >= cap; }

  const std::size_t cap;
  const Duration firstRead;
  ContinuousClock& clock;
  std::shared_ptr<sync_internal::Waitable> w = std::make_shared<sync_internal::Waitable>();
  std::list<Entry> entries;  // guarded by w->mu, as is everything below
  std::size_t running = 0;   // tasks whose work has not returned
  std::uint64_t nextId = 0;
  std::uint64_t stamp = 0;
  bool closed = false;
};

bool ConnectionTasks::Place::Serving() {
  std::lock_guard lock(shared_->w->mu);
  Shared::Entry* e = shared_->Find(id_);
  const bool open = e != nullptr && !e->closing;
  if (open) {
    e->serving = true;
    e->requested = true;
  }
  shared_->w->cv.notify_all();
  return open;
}

void ConnectionTasks::Place::Waiting() {
  std::lock_guard lock(shared_->w->mu);
  if (auto* e = shared_->Find(id_)) {
    e->serving = false;
    e->since = ++shared_->stamp;
  }
  shared_->w->cv.notify_all();
}

ConnectionTasks::ConnectionTasks(std::size_t cap, Duration firstRead, ContinuousClock& clock)
    : shared_(std::make_shared<Shared>(cap, firstRead, clock)) {}

ConnectionTasks::~ConnectionTasks() { Close(); }

Error ConnectionTasks::Serve(const Context& ctx, std::function<void()> close, Work work,
                             std::function<bool()> pending) {
  Shared& s = *shared_;
  // Finished tasks are joined first: a new thread may need what they held.
  std::list<Shared::Entry> done;
  std::unique_lock lock(s.w->mu);
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), s.entries, it);
    it = next;
  }
  lock.unlock();
  for (Shared::Entry& e : done) e.thread.join();
  done.clear();
  lock.lock();
  for (;;) {
    if (s.closed) return ErrConnectionTasksClosed;
    if (s.running < s.cap) break;
    const auto evictable = [&] { return s.MustEvict() && s.Oldest(s.clock.Now()) != nullptr; };
    std::optional<ContinuousTime> windowEnd;
    if (s.MustEvict()) {
      const ContinuousTime now = s.clock.Now();
      if (Shared::Entry* oldest = s.Oldest(now)) {
        oldest->closing = true;
        std::function<void()> evict = oldest->close;
        lock.unlock();
        evict();
        lock.lock();
        continue;
      }
      windowEnd = s.FirstWindowEnd(now);
    }
    if (!windowEnd) {
      // Until a place frees, a connection waits again, or Close.
      if (Error err = sync_internal::WaitLocked(
              s.w, lock, ctx, [&] { return s.closed || s.running < s.cap || evictable(); }))
        return err;
      continue;
    }
    // The same, or until the first window ends. The deadline's timer is
    // armed and stopped without this type's lock held.
    lock.unlock();
    CancelableContext until = WithDeadline(ctx, *windowEnd, s.clock);
    lock.lock();
    (void)sync_internal::WaitLocked(s.w, lock, until.ctx,
                                    [&] { return s.closed || s.running < s.cap || evictable(); });
    lock.unlock();
    until.cancel();
    lock.lock();
    if (Error err = ctx.Err()) return err;
  }
  Shared::Entry& entry = s.entries.emplace_back();
  entry.id = ++s.nextId;
  entry.close = std::move(close);
  entry.pending = std::move(pending);
  entry.since = ++s.stamp;
  entry.admitted = s.clock.Now();
  const std::uint64_t id = entry.id;
  try {
    entry.thread = std::thread([shared = shared_, id, work = std::move(work)]() mutable {
      {
        Place place(shared, id);
        work(place);
      }
      // The place is free before the connection closes: a client that has
      // seen the close finds it free on its next connection, and joining
      // this thread then waits only for its last steps.
      std::function<void()> close;
      {
        std::lock_guard g(shared->w->mu);
        if (auto* e = shared->Find(id)) {
          e->finished = true;
          close = std::move(e->close);
        }
        --shared->running;
      }
      shared->w->cv.notify_all();
      if (close) close();
      work = nullptr;  // what it holds (the connection) goes before the thread ends
    });
  } catch (const std::system_error&) {
    s.entries.pop_back();
    return ErrConnectionTaskUnavailable;
  }
  ++s.running;
  return Error();
}

void ConnectionTasks::CloseWaiting() {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(shared_->w->mu);
    for (Shared::Entry& e : shared_->entries) {
      if (e.finished || e.serving) continue;
      e.closing = true;
      closes.push_back(e.close);
    }
  }
  for (auto& close : closes) close();
}

Error ConnectionTasks::WaitIdle(const Context& ctx) const {
  std::unique_lock lock(shared_->w->mu);
  return sync_internal::WaitLocked(shared_->w, lock, ctx, [&] { return shared_->running == 0; });
}

void ConnectionTasks::Close() {
  std::list<Shared::Entry> entries;
  {
    std::lock_guard lock(shared_->w->mu);
    if (shared_->closed) return;
    shared_->closed = true;
    entries.swap(shared_->entries);
  }
  shared_->w->cv.notify_all();
  for (Shared::Entry& e : entries)
    if (!e.finished && e.close) e.close();
  for (Shared::Entry& e : entries) {
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();
    else
      e.thread.join();
  }
}

std::size_t ConnectionTasks::Running() const {
  std::lock_guard lock(shared_->w->mu);
  return shared_->running;
}

}  // namespace base
