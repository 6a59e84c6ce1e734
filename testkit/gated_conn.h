// A connection whose writes wait while a test holds its gate, as writes to a
// peer that does not read do. It records the write deadline each held write
// met, so a test can tell under which deadline a writer waited. Closes can be
// held too, as a close waits that must first get a closing alert (TLS, a
// WebSocket close frame) to such a peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "companion/cspcarrier/conn.h"

namespace testkit {

class GatedConn final : public cspcarrier::Conn {
 public:
  explicit GatedConn(std::unique_ptr<cspcarrier::Conn> c) : c_(std::move(c)) {}

  base::IOResult Read(base::MutableByteView b) override { return c_->Read(b); }
  // Waits while the gate is shut (until it opens or the connection closes,
  // unless writes are held past the close).
  base::IOResult Write(base::ByteView d) override {
    {
      std::unique_lock lock(mu_);
      if (shut_) {
        held_.push_back(deadline_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !shut_ || (closed_ && !holdPastClose_); });
      }
    }
    return c_->Write(d);
  }
  // Waits while closes are held (until Open), then closes.
  base::Error Close() override {
    {
      std::unique_lock lock(mu_);
      if (holdCloses_) {
        ++heldCloses_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdCloses_; });
      }
      closed_ = true;
      changed_.notify_all();
    }
    return c_->Close();
  }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return c_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override {
    Record(t);
    return c_->SetDeadline(t);
  }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    Record(t);
    return c_->SetWriteDeadline(t);
  }

  void Shut() {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  // Keeps writes held at the shut gate even once the connection is closed,
  // as a write already inside the kernel finishes on its own time.
  void HoldWritesPastClose() {
    std::lock_guard lock(mu_);
    holdPastClose_ = true;
  }
  // Holds every Close that comes from now until Open.
  void HoldCloses() {
    std::lock_guard lock(mu_);
    holdCloses_ = true;
  }
  // Lets held writes and closes go on.
  void Open() {
    std::lock_guard lock(mu_);
    shut_ = false;
    holdCloses_ = false;
    holdPastClose_ = false;
    changed_.notify_all();
  }
  // True once a Close is held (the bound only keeps a failing run from
  // hanging).
  bool CloseHeld(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return heldCloses_ > 0; });
  }
  // The write deadline the first write held at the gate met, once one is
  // held; nullopt when none came (the bound only keeps a failing run from
  // hanging).
  std::optional<cspcarrier::Deadline> FirstHeldWrite(
      std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, bound, [&] { return !held_.empty(); })) return std::nullopt;
    return held_.front();
  }

 private:
  void Record(cspcarrier::Deadline t) {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }

  std::unique_ptr<cspcarrier::Conn> c_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool closed_ = false;
  bool holdCloses_ = false;
  bool holdPastClose_ = false;
  int heldCloses_ = 0;
  cspcarrier::Deadline deadline_;
  std::vector<cspcarrier::Deadline> held_;
};

}  // namespace testkit
