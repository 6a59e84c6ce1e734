// prefixedConnection: a stream connection that serves some bytes already
// read from it (a classifier's look at the first frame) before the rest of
// the stream, so the flow it is handed to reads the stream from its very
// first byte. Every other operation passes straight to the connection
// beneath, and so do the carrier's end signal and the pending-consent
// read-ahead when that one offers them. With no prefix it is a plain
// pass-through, for handing a shared connection to an API that takes one by
// ownership.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspsessionhosts {

class prefixedConnection final : public cspcarrier::Conn,
                                 public CarrierDone,
                                 public cspcarrier::PendingConsentReadAhead {
 public:
  prefixedConnection(std::shared_ptr<cspcarrier::Conn> inner, base::Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  // The prefix's unread bytes first (never mixed with a read of the stream),
  // then the stream.
  base::IOResult Read(base::MutableByteView buf) override;
  base::IOResult Write(base::ByteView data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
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

  // The inner connection's signal when it offers one.
  std::optional<base::Context> carrierDone() const override;
  // The inner connection's read-ahead when it offers one, else {false}.
  // Bytes of the prefix not yet read stay first: the read-ahead reads what
  // follows them.
  ReadAheadStart BeginPendingConsentReadAhead() override;

 private:
  std::shared_ptr<cspcarrier::Conn> inner_;
  std::mutex mu_;  // guards the prefix position against concurrent reads
  base::Bytes prefix_;
  std::size_t served_ = 0;
};

}  // namespace cspsessionhosts
