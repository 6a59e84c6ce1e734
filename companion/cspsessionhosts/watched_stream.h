// watchedStream: a plain stream connection (a direct TCP connection, or the
// inner stream of a LAN password bootstrap) that tells a Join or Login run
// when its controller has gone. A plain stream says nothing while nobody
// reads it, and nobody reads while the local person is asked, so a
// controller that left would be asked about until the person answered.
//
// It offers the carrier's end signal (CarrierDone) and the pending-consent
// read-ahead: the Join or Login host starts the read-ahead when it is about
// to wait for the person, and a task of its own then reads what comes next.
// A controller that closes its end, or a stream that fails, ends the signal
// at once, which ends the Join or Login and closes its prompt. Bytes the
// read-ahead took are served first, and its failure is returned by the next
// Read.
//
//   auto watched = std::make_shared<watchedStream>(classified);
//   joinHost->Run(watched, config);    // the prompt ends with the controller
//   watched->Close();
//
// The signal ends when a read (the caller's or the read-ahead's) finds the
// end of the stream or fails, and at Close; a passed deadline is no end of
// the carrier. One Read and one Write may run at once, Close from any task;
// the read-ahead is started between reads, at most once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspsessionhosts {

class watchedStream final : public cspcarrier::Conn,
                            public CarrierDone,
                            public cspcarrier::PendingConsentReadAhead {
 public:
  explicit watchedStream(std::shared_ptr<cspcarrier::Conn> inner);
  // Closes the stream when a read-ahead still runs (it could not end
  // otherwise), then waits for it.
  ~watchedStream() override;
  watchedStream(const watchedStream&) = delete;
  watchedStream& operator=(const watchedStream&) = delete;

  // Waits for a running read-ahead; then its bytes, then its failure once,
  // then the stream.
  base::IOResult Read(base::MutableByteView buf) override;
  base::IOResult Write(base::ByteView data) override { return inner_->Write(data); }
  // Ends the signal, closes the stream beneath and waits for the read-ahead.
  base::Error Close() override;
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  platform::Fd DuplicateSocket() const override { return inner_->DuplicateSocket(); }

  // Ends once the stream has ended (see above).
  std::optional<base::Context> carrierDone() const override { return ended_.ctx; }

  // Starts the read-ahead; {true} when it runs or has run, ErrConnClosed
  // once closed.
  ReadAheadStart BeginPendingConsentReadAhead() override;

 private:
  void readAhead();
  // Ends the signal when `r` tells the stream has ended.
  void observe(const base::IOResult& r);

  std::shared_ptr<cspcarrier::Conn> inner_;
  base::CancelableContext ended_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;  // guards the fields below
  std::condition_variable readAheadDone_;
  bool closed_ = false;
  bool started_ = false;
  bool running_ = false;
  base::Bytes ahead_;  // what the read-ahead read, from `served_` on not yet read
  std::size_t served_ = 0;
  base::Error aheadErr_;
  std::thread task_;
};

}  // namespace cspsessionhosts
