// Scripted stand-ins for the diagnostic sessions the developer page shows
// (tests only): a curl session that ends when closed or when the test ends
// its host and a temporary session. The product session, which also records
// the page's Join and Login answers, is FakeGUIProductSession
// (fake_gui_product_session.h).
//
// Every fake is safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_sessions.h"
#include "testkit/fake_gui_product_session.h"

namespace testkit {

class FakeGUICurlSession final : public companiongui::guiProductCurlSession {
 public:
  companiongui::guiProductCurlView View() const override {
    companiongui::guiProductCurlView v;
    {
      std::lock_guard lock(mu_);
      if (view_) v = *view_;
    }
    v.Enabled = true;
    v.Active = !hostClosed_.Notified();
    if (v.Status.empty()) v.Status = "Curl ready";
    return v;
  }
  // What the view shows from now on (Enabled and Active stay the fake's).
  void SetView(companiongui::guiProductCurlView view) {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
  }
  bool issue() override { return false; }
  bool submitConsent(std::string_view, bool) override { return false; }
  bool submitCooperative(std::string_view, bool, bool) override { return false; }
  base::Error WaitClosed(const base::Context& ctx) override { return hostClosed_.Wait(ctx); }
  base::Error Close() override {
    closed = true;
    hostClosed_.Notify();
    return {};
  }
  // The curl host has closed by itself.
  void EndHost() { hostClosed_.Notify(); }
  std::atomic<bool> closed{false};

 private:
  base::Signal hostClosed_;
  mutable std::mutex mu_;
  std::optional<companiongui::guiProductCurlView> view_;
};

class FakeGUITemporarySession final : public companiongui::guiTemporarySession {
 public:
  companiongui::guiTemporaryView View() const override {
    companiongui::guiTemporaryView v;
    v.Enabled = true;
    v.Active = !ended_.Notified();
    v.Status = "Waiting for an authenticated QS Link connection";
    v.RouteMode = "relay";
    std::lock_guard lock(mu_);
    v.CopyText = copyText_;
    return v;
  }
  void SetCopyText(std::string_view text) {
    std::lock_guard lock(mu_);
    copyText_ = text;
  }
  base::Error WaitEnded(const base::Context& ctx) override { return ended_.Wait(ctx); }
  void Close() override {
    closed = true;
    ended_.Notify();
  }
  std::atomic<bool> closed{false};

 private:
  base::Signal ended_;
  mutable std::mutex mu_;
  companiongui::wipedText copyText_;
};

}  // namespace testkit
