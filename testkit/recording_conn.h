// A connection wrapper for tests of code that drives a connection: it
// passes everything through, records the deadlines set on it and counts
// writes. Only tests include this header.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/cspcarrier/conn.h"

namespace testkit {

// A connection that records the deadlines set on it and counts writes.
class RecordingConn final : public cspcarrier::Conn {
 public:
  explicit RecordingConn(std::unique_ptr<cspcarrier::Conn> inner) : inner_(std::move(inner)) {}
  base::IOResult Read(base::MutableByteView b) override { return inner_->Read(b); }
  base::IOResult Write(base::ByteView d) override {
    writes.fetch_add(1);
    return inner_->Write(d);
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override {
    std::lock_guard lock(mu);
    deadlines.push_back(t);
    return inner_->SetDeadline(t);
  }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  std::vector<cspcarrier::Deadline> Deadlines() {
    std::lock_guard lock(mu);
    return deadlines;
  }

  std::atomic<int> writes{0};

 private:
  std::mutex mu;
  std::vector<cspcarrier::Deadline> deadlines;
  std::unique_ptr<cspcarrier::Conn> inner_;
};

}  // namespace testkit
