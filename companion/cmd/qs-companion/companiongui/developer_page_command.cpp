// The "developer-web-ui" command and the temporary OPAQUE session behind the
// page's session interface.
#include <sstream>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_console.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"
#include "companion/portableroot/portableroot.h"

namespace companiongui {
namespace {

class pageTemporarySession final : public guiTemporarySession {
 public:
  explicit pageTemporarySession(std::shared_ptr<productconsole::temporaryOPAQUESession> s)
      : s_(std::move(s)) {}
  ~pageTemporarySession() override { s_->Close(); }
  guiTemporaryView View() const override {
    productconsole::temporaryOPAQUEView v = s_->View();
    guiTemporaryView out;
    out.Enabled = v.Enabled;
    out.Active = v.Active;
    out.Status = v.Status;
    out.Error = v.Error;
    // The guide is shown on the local page only; the copy lives as long as the answer.
    out.CopyText.assign(reinterpret_cast<const char*>(v.CopyText.data()), v.CopyText.size());
    out.RouteMode = v.RouteMode;
    out.ExpiresAt = v.ExpiresAt;
    return out;
  }
  base::Error WaitEnded(const base::Context& ctx) override { return s_->WaitEnded(ctx); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<productconsole::temporaryOPAQUESession> s_;
};

}  // namespace

base::Result<std::shared_ptr<guiTemporarySession>> startPageTemporaryOPAQUE(
    const guiModeStart& start) {
  auto session = productconsole::startTemporaryOPAQUESession(start.running.get(), start.manifest,
                                                             start.routeMode, start.relayAddress,
                                                             start.lanPublicHost);
  if (!session) return base::Fail(session.error());
  return std::shared_ptr<guiTemporarySession>(std::make_shared<pageTemporarySession>(*session));
}

base::Error runDeveloperWebUI(std::span<const std::string> args, std::ostream& out,
                              std::ostream& err) {
  std::string listen, manifest;
  bool noOpen = false;
  commandbase::FlagSet flags("gui", &err);
  flags.String("listen", &listen, "127.0.0.1:0", "loopback GUI listener");
  flags.Bool("no-open", &noOpen, false, "write a private local launcher without opening it");
  flags.String("native-manifest", &manifest, "", "hash-bound bundled native runtime manifest");
  if (base::Error parse = flags.Parse(args)) return parse;
  auto root = portableroot::Current();
  if (!root) return root.error();
  companionGUI::environment env;
  env.root = *root;
  env.out = &out;
  env.defaultRelay = std::string(productconsole::defaultTemporaryRelay());
  if (!manifest.empty()) {
    if (!nativepackage::validProductSHA256(commandbase::buildIdentity().artifactSet))
      return ErrGUIManifest;
    env.manifest = manifest;
    env.startProduct = [](const guiProductStart& start) {
      return startGUIProductSession(start.running, start.manifest, {}, start.exitPolicy,
                                    start.ended);
    };
    env.startCurl = startGUIProductCurlSession;
    env.validateCurl = validateProductCurlStart;
  }
  auto interrupt = commandbase::interruptContext::New(base::Context::Background());
  if (!interrupt) return interrupt.error();
  companionGUI page(std::move(env));
  return page.serve(listen, noOpen, (*interrupt)->ctx());
}

}  // namespace companiongui
