// A connection with several holders.
//
// An attempt that dials a carrier hands it to the layer above (TLS, a
// WebSocket, a framed stream) while a watcher on another task must still be
// able to close it when the attempt's time runs out. SharedConn is the
// layer's owning handle; the watcher keeps another copy of the same
// shared_ptr, so a Close from it never meets a destroyed connection.
#pragma once

#include <memory>

#include "companion/cspcarrier/conn.h"

namespace cspcarrier {

class SharedConn final : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  base::IOResult Read(base::MutableByteView buf) override { return conn_->Read(buf); }
  base::IOResult Write(base::ByteView data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  platform::Fd DuplicateSocket() const override { return conn_->DuplicateSocket(); }

  const std::shared_ptr<Conn>& Shared() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace cspcarrier
