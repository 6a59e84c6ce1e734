// A connection wrapper for tests (tests only): it passes every call to the
// connection it wraps, so a test's wrapper overrides only what it watches or
// changes.
#pragma once

#include <memory>

#include "companion/cspcarrier/conn.h"

namespace cspcompanionrecords::testing {

class ForwardingConn : public cspcarrier::Conn {
 public:
  explicit ForwardingConn(std::shared_ptr<cspcarrier::Conn> inner) : inner_(std::move(inner)) {}

  base::IOResult Read(base::MutableByteView b) override { return inner_->Read(b); }
  base::IOResult Write(base::ByteView b) override { return inner_->Write(b); }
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

 private:
  std::shared_ptr<cspcarrier::Conn> inner_;
};

}  // namespace cspcompanionrecords::testing
