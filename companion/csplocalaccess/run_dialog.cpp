// RunDialog: one dialog process per decision, its three streams, its process
// group and the bounded waits around them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/internal/platform/child_process.h"
#include "mediaworker/continuous/clock.h"

extern char** environ;

namespace csplocalaccess {
namespace {

constexpr auto kStreamWait = std::chrono::seconds(2);

// What the copying task saw.
struct Streams {
  std::string output;
  bool overflow = false;
  bool failed = false;  // a read or write error other than the reader leaving
};

// Writes `input` to `in` and then closes it, collects `out` up to
// kMaxDialogBytes, and stops early once `stop` is signalled. SIGPIPE is
// blocked on this thread: a dialog that exits without reading its input
// makes the write fail with EPIPE, which is not an error of the run.
void copyStreams(platform::Fd in, platform::Fd out, int stop, std::string_view input,
                 Streams& streams) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  std::size_t written = 0;
  if (input.empty()) in.Close();
  std::string chunk(65536, '\0');
  while (in.valid() || out.valid()) {
    pollfd fds[3];
    nfds_t n = 0;
    const int inSlot = in.valid() ? int(n) : -1;
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    const int outSlot = out.valid() ? int(n) : -1;
    if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
    fds[n++] = {stop, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      streams.failed = true;
      return;
    }
    if (fds[n - 1].revents != 0) return;
    if (inSlot >= 0 && fds[inSlot].revents != 0) {
      const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += std::size_t(w);
        if (written == input.size()) in.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) {
          const timespec zero{};
          (void)sigtimedwait(&pipeSet, nullptr, &zero);
        } else {
          streams.failed = true;
        }
        in.Close();
      }
    }
    if (outSlot >= 0 && fds[outSlot].revents != 0) {
      const ssize_t r = ::read(out.get(), chunk.data(), chunk.size());
      if (r == 0) {
        out.Close();
      } else if (r > 0) {
        if (streams.output.size() + std::size_t(r) > kMaxDialogBytes) {
          // The write that passes the bound fails the run; nothing more is read.
          streams.overflow = true;
          out.Close();
        } else {
          streams.output.append(chunk.data(), std::size_t(r));
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        streams.failed = true;
        out.Close();
      }
    }
  }
}

bool nonBlocking(const platform::Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs the program with `input` and returns what it wrote, or nothing on any
// refusal of the run itself.
std::optional<std::string> runProgram(const base::Context& ctx, std::string_view program,
                                      int programFd, std::string_view input) {
  platform::ChildSpec spec;
  spec.argv = {std::string(program)};
  spec.programFd = programFd;
  spec.environment = currentEnvironment();
  spec.in = spec.out = platform::ChildStream::kPipe;
  spec.err = platform::ChildStream::kDevNull;
  platform::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return std::nullopt;
  auto started = platform::StartChild(spec);
  if (!started) return std::nullopt;
  std::shared_ptr<platform::Child> child = std::move(*started);
  // The caller's context ending kills the whole group. The kill itself never
  // blocks, but it runs on the shared workers as every clean-up does.
  std::weak_ptr<platform::Child> weak = child;
  base::ContextCallback killer = ctx.OnEndOnWorkers([weak] {
    if (auto c = weak.lock()) c->KillGroup();
  });
  struct Detach {
    base::ContextCallback& cb;
    ~Detach() { cb.Detach(); }
  } detach{killer};

  platform::Fd in = std::move(child->stdinPipe());
  platform::Fd out = std::move(child->stdoutPipe());
  if (!nonBlocking(in) || !nonBlocking(out)) return std::nullopt;  // ~Child kills and reaps

  Streams streams;
  base::Signal copied;
  std::jthread copier([&, in = std::move(in), out = std::move(out)]() mutable {
    copyStreams(std::move(in), std::move(out), stop.get(), input, streams);
    copied.Notify();
  });

  const auto exit = child->WaitExit();
  bool streamsClosed = true;
  {
    auto [bounded, cancel] =
        base::WithTimeout(base::Context::Background(), kStreamWait, base::SystemContinuousClock());
    if (copied.Wait(bounded)) {
      streamsClosed = false;
      const std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
    }
    cancel();
  }
  copier.join();
  // As a job closes: whatever the dialog left in its group goes with it.
  child->KillGroup();
  (void)child->Reap();

  if (!exit || !exit->exited || exit->code != 0 || !streamsClosed || streams.overflow ||
      streams.failed || ctx.Done())
    return std::nullopt;
  return std::move(streams.output);
}

}  // namespace

base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       const DialogRequest& request) {
  return RunDialog(ctx, program, -1, request);
}

base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       const DialogRequest& request, continuous::Clock& clock) {
  return RunDialog(ctx, program, -1, request, clock);
}

base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       int programFd, const DialogRequest& request) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(ErrDialogDataRejected);
  return RunDialog(ctx, program, programFd, request, **clock);
}

base::Result<DialogResponse> RunDialog(const base::Context& ctx, std::string_view program,
                                       int programFd, const DialogRequest& request,
                                       continuous::Clock& clock) {
  if (ctx.Done() || program.empty() || program.front() != '/')
    return base::Fail(ErrDialogDataRejected);
  if (request.Validate()) return base::Fail(ErrDialogDataRejected);
  DialogRequest sent = request;
  if (const auto deadline = ctx.Deadline()) {
    const auto now = clock.Now();
    if (!now) return base::Fail(ErrDialogDataRejected);
    const std::int64_t remaining = base::SaturatingSub(deadline->Nanos(), *now);
    if (remaining <= 0) return base::Fail(ErrDialogDataRejected);
    sent.DecisionWindow = DecisionWindow{*now, remaining};
    if (sent.Validate()) return base::Fail(ErrDialogDataRejected);
  }
  const std::string encoded = EncodeDialogRequest(sent);
  if (encoded.size() > kMaxDialogBytes) return base::Fail(ErrDialogDataRejected);
  const auto output = runProgram(ctx, program, programFd, encoded);
  if (!output) return base::Fail(ErrDialogDataRejected);
  return DecodeDialogResponse(*output, sent);
}

}  // namespace csplocalaccess
