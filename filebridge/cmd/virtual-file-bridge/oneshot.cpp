#include "filebridge/cmd/virtual-file-bridge/program.h"
#include "filebridge/cmd/virtual-file-bridge/stage.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"

namespace virtualfilebridge {

base::Error run(const std::string& config, const std::string& helper) {
  auto api = virtualfilepipe::OpenAPI(config);
  if (!api) return api.error();
  auto [bindCtx, bindDone] =
      base::WithTimeout(base::Context::Background(), kBindLimit, base::SystemContinuousClock());
  auto bindings = virtualfilepipe::BindOffer(bindCtx, **api);
  bindDone();
  if (!bindings) return bindings.error();
  auto stage = CreateStage();
  if (!stage) return stage.error();
  struct RemoveAtEnd {
    const std::string& path;
    ~RemoveAtEnd() { (void)RemoveStage(path); }
  } removeAtEnd{*stage};

  auto child = virtualfilepipe::HelperProcess::Start(helper);
  if (!child) return child.error();
  virtualfilepipe::Bridge bridge;
  bridge.API = *api;
  bridge.Bindings = std::move(*bindings);
  bridge.Stage = *stage;
  // A context that never ends: the one-shot mode never withdraws the offer.
  base::Error served =
      bridge.Serve(base::Context::Background(), (*child)->Output(), (*child)->Input());
  (*child)->ClosePipes();
  if (base::Error exit = (*child)->Wait())
    return base::Error::Hiding("OLE helper: " + exit.Message() + " (bridge: " + Text(served) + ")",
                               base::Join({ErrHelperFailed, exit}));
  if (served && !base::Is(served, base::ErrEOF)) return served;
  return {};
}

}  // namespace virtualfilebridge
