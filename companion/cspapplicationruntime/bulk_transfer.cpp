#include "companion/cspapplicationruntime/bulk_transfer.h"

#include "companion/cspbulk/receive_store.h"

namespace cspapplicationruntime {
namespace {

constexpr std::uint64_t kBulkMaximum = std::uint64_t{1} << 40;
constexpr int kActiveIncoming = 8;

}  // namespace

channelBulk::channelBulk(std::shared_ptr<cspbulk::Controller> controller,
                         std::shared_ptr<cspbulk::Workspace> workspace,
                         std::shared_ptr<cspbulkapi::Service> service)
    : controller_(std::move(controller)),
      workspace_(std::move(workspace)),
      service_(std::move(service)),
      // Weak: the server holds its receiver, and the channel's end must be
      // able to drop the controller while a message is still being read.
      receiver_(std::make_shared<cspbulk::ServerReceiver>(
          [weak = std::weak_ptr<cspbulk::Controller>(controller_)](const base::Context& ctx,
                                                                   const cspbulk::Message& m) {
            std::shared_ptr<cspbulk::Controller> c = weak.lock();
            return c ? c->ReceiveBulk(ctx, m) : cspbulk::ErrControllerClosed;
          })) {}

base::Error channelBulk::BindSender(Sender send) {
  if (!send) return controller_->BindSender(nullptr);
  return controller_->BindSender(
      [send = std::move(send)](const base::Context& ctx, const cspbulk::Message& message) {
        cspapplication::BulkMessage m = cspbulk::ToServerMessage(message);
        base::Error err = send(ctx, m);
        m.Wipe();
        return err;
      });
}

base::Error channelBulk::BindServer(std::weak_ptr<cspapplication::Server> server) {
  return controller_->BindSender(cspbulk::ServerSender(std::move(server)));
}

void channelBulk::Close() { (void)controller_->Close(); }

BulkTransferFactory ChannelBulkTransfer() {
  return [](const NativeBulkRoots& roots) -> base::Result<std::shared_ptr<BulkTransfer>> {
    auto store = cspbulk::NewReceiveStore(roots.Receive, kBulkMaximum, kActiveIncoming);
    if (!store) return base::Fail(store.error());
    if (!*store) return std::shared_ptr<BulkTransfer>();
    std::shared_ptr<cspbulk::Controller> controller = cspbulk::NewController(*store);
    auto workspace = cspbulk::NewWorkspace(roots.Source, kBulkMaximum);
    if (!workspace) {
      (void)controller->Close();
      return base::Fail(workspace.error());
    }
    auto service = cspbulkapi::New(controller, *workspace);
    if (!service) {
      (void)controller->Close();
      (void)(*workspace)->Close();
      return base::Fail(service.error());
    }
    return std::shared_ptr<BulkTransfer>(
        std::make_shared<channelBulk>(controller, *workspace, *service));
  };
}

}  // namespace cspapplicationruntime
