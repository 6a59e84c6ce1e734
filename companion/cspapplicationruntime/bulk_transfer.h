// A channel's bulk transfer as the host composes it: the receive store on the
// receive root (at most 2^40 bytes, 8 active incoming transfers), the
// controller over it, the workspace on the source root (files up to 2^40
// bytes) and the transfer operations service over controller and workspace.
//
// Order of construction: store, controller, workspace, service (which sets
// the controller's verified-file callback). A failure after the controller
// exists closes it (which also closes the store and deletes its files) and
// closes the workspace. The server is bound as the sender once it exists
// (BindServer: cspbulk::ServerSender, so a download keeps up to
// cspbulk::kQueuedChunkWindow chunks queued for the server's writer); the
// controller is the server's bulk receiver and ServerCodec its codec.
//
// End of the channel: the server tells the dispatcher, and through the
// interceptor chain the service, that the channel closed; the service
// releases every download whose response was not delivered and closes the
// workspace. Close (the channel runtime's close and serving's end) closes the
// controller: every outgoing transfer ends, every waiter is woken and every
// partial or complete receive file is deleted. Close is idempotent.
//
//   config.Bulk = cspapplicationruntime::ChannelBulkTransfer();
#pragma once

#include <memory>

#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/server_codec.h"
#include "companion/cspbulk/workspace.h"
#include "companion/cspbulkapi/service.h"
#include "companion/linkapi/call.h"

namespace cspapplicationruntime {

class channelBulk final : public BulkTransfer {
 public:
  channelBulk(std::shared_ptr<cspbulk::Controller> controller,
              std::shared_ptr<cspbulk::Workspace> workspace,
              std::shared_ptr<cspbulkapi::Service> service);
  std::shared_ptr<cspapplication::BulkReceiver> Receiver() override { return receiver_; }
  std::shared_ptr<linkapi::OperationInterceptor> API() override { return service_; }
  std::shared_ptr<cspapplication::BulkCodec> Codec() override { return codec_; }
  base::Error BindSender(Sender send) override;
  base::Error BindServer(std::weak_ptr<cspapplication::Server> server) override;
  void Close() override;

 private:
  const std::shared_ptr<cspbulk::Controller> controller_;
  const std::shared_ptr<cspbulk::Workspace> workspace_;
  const std::shared_ptr<cspbulkapi::Service> service_;
  const std::shared_ptr<cspbulk::ServerReceiver> receiver_;
  const std::shared_ptr<cspbulk::ServerCodec> codec_ = std::make_shared<cspbulk::ServerCodec>();
};

// The factory of channels' bulk transfers on their native bulk roots.
// Errors of one channel's transfer: the store's, the workspace's, the
// service's; a store that could not be made (and no error) gives none.
BulkTransferFactory ChannelBulkTransfer();

}  // namespace cspapplicationruntime
