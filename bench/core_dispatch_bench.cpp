// Cost of one native request through the core dispatcher beside its floor:
// the same request line written and the core's result line read raw over the
// pipes of a second instance of the same fake core, in the same iterations.
//
//   BM_CoreDispatch/1024      a 1 KiB request     limit: ratio_p50 <= 1.5
//   BM_CoreDispatch/262144    a 256 KiB request   limit: ratio_p50 <= 3
//
// The dispatcher's own work is the lenient readings of the request and the
// result, one copy of the line, the waiter and the result object; beyond the
// floor, each round trip also passes the line through the dispatcher's read
// loop (woken by the core) to the waiting call, which watches for it briefly
// before it parks, so a quick answer costs no second wake-up. Two legs
// measure parts of that cost beside the others:
//   parse     the lenient reading of the request alone
//   handoff   two threads waking each other once each, as the read loop is
//             woken by a descriptor and wakes its waiter through the mailbox
//
//   bench_core_dispatch
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/sync.h"
#include "bench/paired_timing.h"
#include "companion/e2ee/process_dispatcher.h"
#include "companion/e2ee/process_json.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/scratch_dir.h"

namespace {

std::string Message(std::size_t pad) {
  return "{\"version\":1,\"session_id\":\"bench\",\"message_id\":\"m\",\"sequence\":1,"
         "\"type\":\"request\",\"payload\":{\"operation\":\"files.write\",\"arguments\":{\"data\":"
         "\"" +
         std::string(pad, 'd') + "\"}}}";
}

std::string Request(const std::string& message) {
  return "{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"bench\","
         "\"request_id\":\"r\",\"category\":\"files\",\"deadline_unix_ms\":1700000000000,"
         "\"type\":\"request\",\"companion_message\":" +
         message + "}";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to one LF; the buffer keeps what follows it.
bool ReadLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      line.assign(buffer, 0, lf + 1);
      buffer.erase(0, lf + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A thread woken through an eventfd that answers through a one-slot mailbox.
class Handoff {
 public:
  Handoff() : efd_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{efd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        std::uint64_t value = 0;
        if (::read(efd_, &value, sizeof value) != sizeof value) continue;
        base::OneSlot<int> slot;
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
          slot = slot_;
        }
        slot.Offer(1);
      }
    });
  }
  ~Handoff() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    thread_.join();
    ::close(efd_);
  }
  bool Run() {
    base::OneSlot<int> slot;
    {
      std::lock_guard lock(mu_);
      slot_ = slot;
    }
    const std::uint64_t one = 1;
    if (::write(efd_, &one, sizeof one) != sizeof one) return false;
    return slot.Take(base::Context::Background()).has_value();
  }

 private:
  int efd_;
  std::mutex mu_;
  base::OneSlot<int> slot_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_CoreDispatch(benchmark::State& state) {
  const std::size_t target = static_cast<std::size_t>(state.range(0));
  platform::ScratchDir dir;
  const std::string core = dir.path() + "/qs_core.py";
  std::ofstream(core) << "mode=answer\n";
  const std::string session = dir.path() + "/session.json";
  const std::string sessionText = "{\"session_id\":\"bench\"}";
  if (!ownerfile::WriteExclusive(session, base::AsBytes(sessionText))) {
    state.SkipWithError("session file");
    return;
  }
  const std::string message = Message(target - Message(0).size());
  const std::string request = Request(message);
  const std::string line = message + "\n";

  auto dispatcher = e2ee::startProcessDispatcher(QS_FAKE_CORE_PROGRAM, core, session);
  platform::ChildSpec spec;
  spec.argv = {QS_FAKE_CORE_PROGRAM, "-E",   "-B", "-s", "-S", core, "--e2ee-stdio-dispatch",
               "--session-file",     session};
  spec.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.workingDirectory = dir.path();
  spec.in = spec.out = platform::ChildStream::kPipe;
  auto raw = platform::StartChild(spec);
  if (!dispatcher || !raw) {
    state.SkipWithError("core start");
    return;
  }
  std::string buffer, result;
  Handoff handoff;
  bench::RunLegs(state,
                 {
                     {"dispatch",
                      [&] {
                        auto r = (*dispatcher)->Dispatch(base::Context::Background(), request);
                        return r.has_value();
                      }},
                     {"raw",
                      [&] {
                        return WriteAll((*raw)->stdinPipe().get(), line) &&
                               ReadLine((*raw)->stdoutPipe().get(), buffer, result);
                      }},
                     {"parse", [&] { return e2ee::LenientObject::Read(request).has_value(); }},
                     {"handoff", [&] { return handoff.Run(); }},
                 });
  state.counters["limit_ratio_p50"] = target <= 1024 ? 1.5 : 3.0;
  (void)(*dispatcher)->Close();
  (*raw)->stdinPipe().Close();
  (void)(*raw)->Reap();
}
BENCHMARK(BM_CoreDispatch)->Arg(1024)->Arg(262144)->UseRealTime();

}  // namespace
