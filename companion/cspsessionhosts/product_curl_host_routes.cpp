// The product curl host's routes: the LAN listener and the relay
// registration serving the front, each on its own thread, and the wait for
// their readiness.
#include "companion/cspsessionhosts/product_curl_host.h"

#include <thread>

#include "base/clock.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/rawendpoint/server.h"

namespace cspsessionhosts {

base::Error ProductCurlHost::startRoutes() {
  if (config_.mode() != kRouteRelay) {
    auto ip = productCurlListenAddress(config_.lanListen(), config_.lanPublicHost());
    if (!ip) return ip.error();
    auto listener = cspcarrier::TCPListener::Listen(cspcarrier::NetAddress{*ip, 0});
    if (!listener) return listener.error();
    std::shared_ptr<cspcarrier::TCPListener> lan = std::move(*listener);
    const std::uint16_t port = lan->Addr().port;
    if (port == 0) {
      lan->Close();
      return ErrCurlLANAddress;
    }
    auto ready = std::make_shared<base::Signal>();
    ready_.push_back(ready);
    auto server = std::make_shared<rawendpoint::DirectServer>();
    server->Identity = identity_.Clone();
    server->Replies = server_->Replies();
    server->Ready = [ready] { ready->Notify(); };
    (void)routeUses_.Add(1);
    std::thread([self = shared_from_this(), server, lan] {
      self->runRoute([&] {
        base::Error err = server->Serve(self->ctx_, lan.get());
        lan->Close();
        return err;
      });
    }).detach();
    candidates_.push_back(
        productCurlCandidate(kRouteLAN, identity_.Host,
                             productCurlLANAddress(config_.lanPublicHost(), std::to_string(port))));
  }
  if (config_.mode() != kRouteLAN) {
    auto ready = std::make_shared<base::Signal>();
    ready_.push_back(ready);
    auto server = std::make_shared<rawendpoint::Server>();
    server->RelayAddress = config_.relayAddress();
    server->RouteHandle = binding_.Route;
    server->Identity = identity_.Clone();
    server->Replies = server_->Replies();
    server->ProductAdmission = productAdmission_.get();
    server->Ready = [ready] { ready->Notify(); };
    (void)routeUses_.Add(1);
    std::thread([self = shared_from_this(), server] {
      self->runRoute([&] { return server->Serve(self->ctx_); });
    }).detach();
    candidates_.push_back(
        productCurlCandidate(kRouteRelay, identity_.Host, config_.relayAddress()));
  }
  for (const auto& ready : ready_) {
    auto [wait, stop] = base::WithTimeout(ctx_, kRouteReadiness, base::SystemContinuousClock());
    base::Error err = ready->Wait(wait);
    stop();
    if (err) return ctx_.Done() ? ctx_.Err() : ErrRouteReadiness;
  }
  return ctx_.Err();
}

void ProductCurlHost::runRoute(const std::function<base::Error()>& work) {
  base::Error err = work();
  if (!ctx_.Done()) {
    joinCloseError(err ? err : ErrRouteStopped);
    cancel_();
  }
  (void)routeUses_.Done();
}

}  // namespace cspsessionhosts
