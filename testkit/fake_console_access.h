// Stand-ins for what the product console reads of a product run: a relay
// access (its password files, identity, relay and invitation), the direct
// LAN control and a native caller as a target of local keys.
//
//   auto access = std::make_shared<testkit::FakeRelayAccess>();
//   access->strongPasswordFile = dir + "/password";   // an owner-only file
//   console->setAccess(access);
//   auto lan = std::make_shared<testkit::FakeLANControl>();
//   lan->status_ = {true, false, "127.0.0.1:7000"};
//
// Settings are set before use; the counters are atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/nativesession/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"

namespace testkit {

class FakeRelayAccess final : public productconsole::productRelayAccess {
 public:
  bool admissionCurrent() const override { return current.load(); }
  std::string publicPasswordPath() const override { return shortPasswordFile; }
  std::string passwordPath() const override { return strongPasswordFile; }
  std::string computerID() const override { return id; }
  std::string relayAddress() const override { return relay; }
  cspwormhole::Time expiresAt() const override { return expiry; }
  productinvitation::productInvitationView invitationView() const override { return view; }
  std::pair<std::string, cspwormhole::Time> invitationCode() const override {
    return {view.code, view.expiry};
  }

  std::atomic<bool> current{true};
  std::string shortPasswordFile;
  std::string strongPasswordFile;
  std::string id = "123456789";
  std::string relay = "relay.test:443";
  cspwormhole::Time expiry;
  productinvitation::productInvitationView view = productinvitation::viewOf(nullptr);
};

class FakeLANControl final : public productconsole::productLANControl {
 public:
  base::Error toggle(const base::Context&) override {
    ++toggled;
    if (toggleErr) return toggleErr;
    std::lock_guard lock(mu_);
    status_.enabled = !status_.enabled;
    return {};
  }
  productconsole::productLANStatus status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void showInvitation(e2ee::LocalTextWriter& out) override { out.WriteText("LAN-Einladung\n"); }
  bool show(e2ee::LocalTextWriter& out) override {
    if (!details) return false;
    out.WriteText("LAN details\n");
    return true;
  }

  base::Error toggleErr;
  bool details = false;
  std::atomic<int> toggled{0};
  productconsole::productLANStatus status_;

 private:
  std::mutex mu_;
};

// A native caller as the console sees it: ready or not, answering each key
// with `answer` and recording the keys it got.
class FakeNativeControlTarget final : public nativesession::productNativeControlTarget {
 public:
  bool localControlReady() override { return ready.load(); }
  base::Error localControl(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    keys_.emplace_back(key);
    return answer;
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

  std::atomic<bool> ready{true};
  base::Error answer;

 private:
  std::mutex mu_;
  std::vector<std::string> keys_;
};

}  // namespace testkit
