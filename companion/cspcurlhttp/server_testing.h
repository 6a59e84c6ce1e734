// Tests only: a look into the curl front's table and a hook on the wait that
// follows a delivered session end.
#pragma once

#include <functional>
#include <memory>

#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/server.h"

namespace cspcurlhttp {

class ServerTestPeer {
 public:
  // Set it before any request runs: the server reads it without a lock.
  static void OnSessionEndWait(Server& s, std::function<void()> fn) {
    s.onSessionEndWait_ = std::move(fn);
  }
  static std::size_t Active(Server& s) {
    std::lock_guard lock(s.mu_);
    return s.active_.size();
  }
  static std::size_t Authorized(Server& s) {
    std::lock_guard lock(s.mu_);
    return s.authorized_;
  }
  // The supervisor's target of an installed attachment, or null.
  static std::shared_ptr<cspcurlruntime::ApplicationRuntimeTarget> Target(
      Server& s, const cspcurl::AttachmentID& id) {
    std::lock_guard lock(s.mu_);
    auto it = s.active_.find(id);
    return it == s.active_.end() ? nullptr : it->second;
  }
  static base::Context Context(Server& s, const cspcurl::AttachmentID& id) {
    std::lock_guard lock(s.mu_);
    auto it = s.active_.find(id);
    return it == s.active_.end() ? base::Context() : it->second->context();
  }
};

}  // namespace cspcurlhttp
