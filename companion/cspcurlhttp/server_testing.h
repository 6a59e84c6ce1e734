// Tests only: a look into the curl front's table.
#pragma once

#include <functional>
#include <memory>

#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/server.h"

namespace cspcurlhttp {

class ServerTestPeer {
 public:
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
  // A built application for `id`, registered with a registration that
  // releases nothing when `registered`; not yet in the table.
  static std::shared_ptr<activeApplication> NewActive(Server& s, std::shared_ptr<Application> app,
                                                      const cspcurl::AttachmentID& id,
                                                      bool registered) {
    auto a = s.newActiveApplication(std::move(app), id);
    if (registered)
      a->registration_ = std::make_shared<cspcurlruntime::ApplicationRuntimeRegistration>(
          std::weak_ptr<cspcurlruntime::Manager>(), attachsupervisor::ChannelID{}, nullptr);
    return a;
  }
  static bool Install(Server& s, const std::shared_ptr<activeApplication>& a,
                      base::WallTime expiry) {
    return s.install(a, expiry);
  }
  static base::Context Context(Server& s, const cspcurl::AttachmentID& id) {
    std::lock_guard lock(s.mu_);
    auto it = s.active_.find(id);
    return it == s.active_.end() ? base::Context() : it->second->context();
  }
};

}  // namespace cspcurlhttp
