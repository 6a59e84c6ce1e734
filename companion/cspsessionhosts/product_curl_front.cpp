// The host's front is the curl HTTPS front: cspcurlhttp::Server, bound to
// the host's configuration clock.
#include <memory>

#include "companion/cspcurlhttp/server.h"
#include "companion/cspsessionhosts/product_curl_host.h"

namespace cspsessionhosts {
namespace {

// The configuration's clock as the server takes it; the system clock when
// there is none.
class configurationClock final : public base::WallClock {
 public:
  explicit configurationClock(ProductCurlClock now) : now_(std::move(now)) {}
  base::WallTime Now() const override { return now_ ? now_() : base::SystemWallClock().Now(); }

 private:
  ProductCurlClock now_;
};

class serverFront final : public ProductCurlFront {
 public:
  serverFront(std::shared_ptr<const configurationClock> clock,
              std::shared_ptr<cspcurlhttp::Server> server)
      : clock_(std::move(clock)), server_(std::move(server)) {}

  // The server reads its clock by reference: every copy of the handler keeps
  // both alive, as a route's task may outlive the front.
  rawendpoint::ReplyHandler Replies() override {
    return [clock = clock_, handler = server_->Handler()](
               const rawendpoint::Exchange& x, rawendpoint::Request& r,
               rawendpoint::ReplyWriter& w) { handler(x, r, w); };
  }
  base::Error Close() override { return server_->Close(); }

 private:
  std::shared_ptr<const configurationClock> clock_;
  std::shared_ptr<cspcurlhttp::Server> server_;
};

}  // namespace

base::Result<std::shared_ptr<ProductCurlFront>> newProductCurlFront(ProductCurlFrontConfig config) {
  auto clock = std::make_shared<const configurationClock>(std::move(config.Now));
  cspcurlhttp::Config c;
  c.Manager = std::move(config.Manager);
  c.Binding = std::move(config.Binding);
  c.Identity = std::move(config.Identity);
  c.Consent = std::move(config.Consent);
  c.Application = std::move(config.Application);
  c.Context = std::move(config.Context);
  c.Clock = clock.get();
  if (config.AuthorizationStateChanged)
    c.AuthorizationStateChanged = [told = std::move(config.AuthorizationStateChanged)](
                                      std::size_t n) { told(static_cast<int>(n)); };
  auto server = cspcurlhttp::Server::New(std::move(c));
  if (!server) return base::Fail(server.error());
  return std::shared_ptr<ProductCurlFront>(
      std::make_shared<serverFront>(clock, std::move(*server)));
}

}  // namespace cspsessionhosts
