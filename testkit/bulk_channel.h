// BulkChannel: two bulk controllers back to back over one application
// channel, for tests and benchmarks of bulk transfer.
//
// The companion's side is the real application server (socket pair, login
// secure channel) with the bulk codec and the companion's Controller as its
// bulk receiver and SendBulk bound as its sender. The peer's side is a second
// Controller on the controller's end (BulkPeer): its reader opens every
// record the companion writes and hands the bulk messages to ReceiveBulk, and
// its sender encodes, seals and writes each message. Both controllers have
// receive stores in directories of the caller's choosing.
//
//   testkit::BulkChannel ch(scratch / "companion", scratch / "peer");
//   ASSERT_FALSE(ch.Start());
//   ch.Companion().Queue(file);                 // a download ...
//   ch.Peer().ExpectIncoming(manifest);
//   ch.Peer().SendReady(ctx, manifest);
//   ch.Peer().Wait(ctx, id);                    // verified in the peer's store
//
// Serving() tells whether the companion's channel still runs; PeerError()
// is what ended the peer's reader (a bulk receive refusal ends it and the
// channel, as it ends the companion's channel). The end of either side closes its
// controller, so waits on it return instead of hanging.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "companion/agentapi/schema.h"
#include "companion/cspapplication/server.h"
#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/server_codec.h"
#include "companion/internal/platform/file_system.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"
#include "testkit/bulk_peer.h"

namespace testkit {

class BulkChannel {
 public:
  BulkChannel(std::string companionReceiveRoot, std::string peerReceiveRoot,
              platform::FileSystem& companionFiles = platform::SystemFileSystem(),
              platform::FileSystem& peerFiles = platform::SystemFileSystem())
      : companionRoot_(std::move(companionReceiveRoot)),
        peerRoot_(std::move(peerReceiveRoot)),
        companionFiles_(companionFiles),
        peerFiles_(peerFiles) {}

  BulkChannel(const BulkChannel&) = delete;
  BulkChannel& operator=(const BulkChannel&) = delete;

  base::Error Start() {
    base::Result<ApplicationChannelPair> pair = NewApplicationChannelPair();
    if (!pair) return pair.error();
    pair_ = std::move(*pair);

    base::Result<std::shared_ptr<cspbulk::ReceiveStore>> companionStore =
        cspbulk::NewReceiveStore(companionRoot_, cspbulk::MaxTransferSize, 8, companionFiles_);
    if (!companionStore) return companionStore.error();
    companion_ = cspbulk::NewController(*companionStore);

    cspapplication::ApplicationServerConfig config;
    config.Connection = pair_.CompanionConn;
    config.Secure = pair_.CompanionSecure;
    config.Ledger = cspapplication::NewResourceLedger();
    config.ChannelKey = TestChannelKey();
    config.Dispatcher = std::make_shared<ScriptedDispatcher>();
    config.Resolver = std::make_shared<FakeBindingResolver>();
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    config.Now = [] { return base::WallTime::FromUnixMillis(1767323045000); };
    config.Bulk = std::make_shared<cspbulk::ServerCodec>();
    std::weak_ptr<cspbulk::Controller> weak = companion_;
    config.BulkReceiver = std::make_shared<cspbulk::ServerReceiver>(
        [weak](const base::Context& ctx, const cspbulk::Message& m) -> base::Error {
          std::shared_ptr<cspbulk::Controller> c = weak.lock();
          return c ? c->ReceiveBulk(ctx, m) : cspbulk::ErrControllerClosed;
        });
    base::Result<std::shared_ptr<cspapplication::Server>> server =
        cspapplication::NewServer(config);
    if (!server) return server.error();
    server_ = *server;
    if (base::Error err = companion_->BindSender(cspbulk::ServerSender(server_))) return err;
    // As on a real channel, its end closes both controllers.
    served_ = std::async(std::launch::async, [s = server_, c = companion_] {
      base::Error end = s->Serve(base::Context::Background());
      c->Close();
      return end;
    });
    peer_ = std::make_unique<BulkPeer>(*pair_.Controller);
    return peer_->Start(peerRoot_, peerFiles_);
  }

  ~BulkChannel() {
    if (companion_) companion_->Close();
    if (peer_) peer_->Close();
    if (server_) server_->Close();
    if (served_.valid()) served_.wait();
    // The peer's writes and reads fail from here on, so its stream tasks end.
    if (pair_.Controller) pair_.Controller->Close();
    peer_.reset();  // joins its reader and waits for its stream tasks
    companion_.reset();
  }

  cspbulk::Controller& Companion() { return *companion_; }
  cspbulk::Controller& Peer() { return peer_->Controller(); }
  std::shared_ptr<cspbulk::Controller> CompanionShared() { return companion_; }
  cspapplication::Server& Server() { return *server_; }

  // Sends one message as the peer, encoded and sealed (also messages the
  // peer's controller would never send, to provoke the companion).
  base::Error PeerSend(const cspbulk::Message& m) { return peer_->Send(m); }

  // The companion's channel has not ended.
  bool Serving() {
    return served_.valid() &&
           served_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  // Waits for the companion's channel to end; its failure.
  base::Error WaitServed() { return served_.get(); }

  base::Error PeerError() { return peer_->Error(); }

 private:
  std::string companionRoot_;
  std::string peerRoot_;
  platform::FileSystem& companionFiles_;
  platform::FileSystem& peerFiles_;
  ApplicationChannelPair pair_;
  std::shared_ptr<cspbulk::Controller> companion_;
  std::unique_ptr<BulkPeer> peer_;
  std::shared_ptr<cspapplication::Server> server_;
  std::future<base::Error> served_;
};

}  // namespace testkit
