#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "filebridge/cmd/virtual-file-bridge/program.h"
#include "filebridge/cmd/virtual-file-bridge/stage.h"
#include "filebridge/internal/filetransfer/quote.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/log.h"

namespace virtualfilebridge {

using virtualfilepipe::Log;

void SessionResult::Post(base::Error result) {
  {
    std::lock_guard lock(mu_);
    if (posted_.Notified()) return;
    result_ = std::move(result);
  }
  posted_.Notify();
}

base::Result<base::Error> SessionResult::Wait(const base::Context& ctx) const {
  if (base::Error err = posted_.Wait(ctx)) return base::Fail(err);
  std::lock_guard lock(mu_);
  return result_;
}

void offerSession::cancel() {
  cancelContext();
  child->ClosePipes();
}

namespace {

bool Trace() {
  const char* v = std::getenv("QS_FILE_OLE_DEST_TRACE");
  return v != nullptr && std::string_view(v) == "1";
}

// Passes a snapshot warning to the file service's view of the transfer.
void ReportWarning(virtualfilepipe::API& api, const std::string& warning) {
  Log("Windows-Explorer-Einfügen: " + warning);
  auto [ctx, done] =
      base::WithTimeout(base::Context::Background(), kWarningLimit, base::SystemContinuousClock());
  base::ClassicObject args;
  args.Set("message", base::ClassicValue::String(warning));
  auto sent =
      api.Call(ctx, "local", "nativeWarning", base::ClassicValue::Object(std::move(args)), 0);
  done();
  if (!sent)
    Log("Windows-Explorer-Hinweis nicht an die Dateiansicht übermittelt: " +
        sent.error().Message());
}

}  // namespace

base::Result<std::shared_ptr<offerSession>> startOfferSession(
    const std::shared_ptr<virtualfilepipe::API>& api,
    std::vector<virtualfilepipe::Binding> bindings, const std::string& helper,
    std::function<void()> onDone) {
  auto stage = CreateStage();
  if (!stage) return base::Fail(stage.error());
  auto child = virtualfilepipe::HelperProcess::Start(helper);
  if (!child) {
    (void)RemoveStage(*stage);
    return base::Fail(child.error());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto session = std::make_shared<offerSession>();
  session->cancelContext = cancel;
  session->child = *child;
  session->done = std::make_shared<SessionResult>();
  session->finished = std::make_shared<base::Signal>();

  // The task holds what it uses by value: a stop may return (and the watcher
  // forget the session) while the stage is still being removed.
  std::thread([api, bindings = std::move(bindings), stage = *stage, ctx = ctx, child = *child,
               done = session->done, finished = session->finished,
               onDone = std::move(onDone)]() mutable {
    base::Error result;
    {
      virtualfilepipe::Bridge bridge;
      bridge.API = api;
      bridge.Bindings = std::move(bindings);
      bridge.Stage = stage;
      bridge.OnPasteMetadataWarning = [api](const std::string& w) { ReportWarning(*api, w); };
      if (Trace()) {
        bridge.OnPasteDestination = [](const std::string& folder) {
          Log("development-only foreground Explorer destination: " + filetransfer::Quote(folder));
        };
        bridge.OnPasteOutcome = [](std::uint32_t effect) {
          Log(fmt::format("development-only Explorer paste outcome: {}", effect));
        };
      }
      base::Error served = bridge.Serve(ctx, child->Output(), child->Input());
      child->ClosePipes();
      if (base::Error exit = child->Wait()) {
        result = base::Error::Hiding(
            "OLE clipboard helper: " + exit.Message() + " (IPC: " + Text(served) + ")",
            base::Join({ErrSessionHelperFailed, exit}));
      } else if (served && !base::Is(served, base::ErrEOF) &&
                 !base::Is(served, virtualfilepipe::ErrPipesClosed) &&
                 !base::Is(served, base::ErrCanceled) && !ctx.Done()) {
        result = served;
      }
    }
    done->Post(result);
    if (onDone) onDone();
    (void)RemoveStage(stage);
    finished->Notify();
  }).detach();
  return session;
}

base::Error stopOfferSession(const std::shared_ptr<offerSession>& session) {
  if (!session) return {};
  session->cancel();
  for (int round = 0; round < 2; ++round) {
    if (round == 1) session->child->Kill();
    auto [ctx, done] =
        base::WithTimeout(base::Context::Background(), kStopGrace, base::SystemContinuousClock());
    auto result = session->done->Wait(ctx);
    done();
    if (result) return *result;
  }
  return ErrHelperStuck;
}

}  // namespace virtualfilebridge
