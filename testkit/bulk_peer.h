// BulkPeer: the agent's side of bulk transfer on a controller's end of an
// application channel, for tests and benchmarks.
//
// It owns a bulk Controller with a receive store in a directory of the
// caller's choosing, sends its messages encoded and sealed on the
// controller's connection, and runs the one reader of that connection: a
// record that decodes as a bulk message goes to the peer's controller, any
// other record is kept as an application message for Read (so calls can be
// made on the same channel while files move). A bulk receive refusal, or the
// end of the connection, ends the reader and closes the peer's controller,
// so waits on it return instead of hanging; a refusal also closes the
// connection (after the controller), which ends the companion's channel.
//
//   testkit::BulkPeer peer(*pair.Controller);
//   ASSERT_FALSE(peer.Start(scratch / "peer"));
//   peer.SendRequest("r1", cspapplication::MethodCall, payload);
//   auto answer = peer.Read();                  // the call's answer
//   peer.Controller().Stream(ctx, file);         // an upload
//   ...
//   pair.Controller->Close();                    // then the destructor joins
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "companion/cspapplication/envelope.h"
#include "companion/cspbulk/controller.h"
#include "companion/internal/platform/file_system.h"
#include "testkit/application_controller.h"

namespace testkit {

class BulkPeer {
 public:
  explicit BulkPeer(ApplicationController& controller) : app_(controller) {}
  BulkPeer(const BulkPeer&) = delete;
  BulkPeer& operator=(const BulkPeer&) = delete;

  base::Error Start(const std::string& receiveRoot,
                    platform::FileSystem& files = platform::SystemFileSystem()) {
    base::Result<std::shared_ptr<cspbulk::ReceiveStore>> store =
        cspbulk::NewReceiveStore(receiveRoot, cspbulk::MaxTransferSize, 8, files);
    if (!store) return store.error();
    peer_ = cspbulk::NewController(*store);
    if (base::Error err = peer_->BindSender(
            [this](const base::Context&, const cspbulk::Message& m) { return Send(m); }))
      return err;
    reader_ = std::thread([this] { read(); });
    return {};
  }

  // The connection must have been closed (its reads fail) before this runs.
  ~BulkPeer() {
    if (reader_.joinable()) reader_.join();
    if (peer_) peer_->Close();
    peer_.reset();  // waits for the peer's stream tasks, which use this object
  }

  cspbulk::Controller& Controller() { return *peer_; }
  // Closes the peer's controller (every wait on it returns).
  void Close() {
    if (peer_) peer_->Close();
  }

  // Sends one bulk message, encoded and sealed (also messages the peer's
  // controller would never send, to provoke the companion).
  base::Error Send(const cspbulk::Message& m) {
    base::Result<base::Bytes> wire = cspbulk::Encode(m);
    if (!wire) return wire.error();
    std::lock_guard lock(writeMu_);
    base::Error err = app_.SendPlaintext(*wire);
    base::Wipe(*wire);
    return err;
  }
  base::Error SendRequest(std::string_view requestID, std::uint64_t method,
                          base::ByteView payload) {
    std::lock_guard lock(writeMu_);
    return app_.SendRequest(requestID, method, payload);
  }

  // The next application message, or the reader's end once none is left.
  base::Result<cspapplication::Message> Read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return base::Fail(err_ ? err_ : base::Error::New("bulk peer ended"));
    base::Result<cspapplication::Message> m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  base::Result<cspapplication::Message> Request(std::string_view requestID, std::uint64_t method,
                                                base::ByteView payload) {
    if (base::Error err = SendRequest(requestID, method, payload)) return base::Fail(err);
    return Read();
  }

  // What ended the reader, once it ended.
  base::Error Error() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void read() {
    for (;;) {
      base::Result<base::SecretBytes> plain = app_.ReadPlaintext();
      if (!plain) return end(plain.error());
      base::Result<cspbulk::Message> m = cspbulk::Decode(plain->view());
      if (!m) {
        base::Result<cspapplication::Message> envelope = cspapplication::Decode(plain->view());
        plain->Clear();
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(envelope));
        cv_.notify_all();
        continue;
      }
      plain->Clear();
      base::Error err = peer_->ReceiveBulk(base::Context::Background(), *m);
      m->Wipe();
      if (err) {
        end(err);
        // A refusal ends the channel, as it does the companion's: a peer
        // that only stopped reading would leave the companion's writer
        // blocked on a full socket and its streams waiting for ever.
        app_.Close();
        return;
      }
    }
  }
  void end(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = std::move(err);
      ended_ = true;
      cv_.notify_all();
    }
    peer_->Close();
  }

  ApplicationController& app_;
  std::shared_ptr<cspbulk::Controller> peer_;
  std::thread reader_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<cspapplication::Message>> messages_;  // under mu_
  bool ended_ = false;                                          // under mu_
  base::Error err_;                                             // under mu_
};

}  // namespace testkit
