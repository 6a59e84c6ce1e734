#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/local_package_account.h"

namespace producthost {
namespace {

using cspcompanionrecords::ConnectionInfoPublication;
using cspsessionhosts::ProductRunConfig;

// The account attempt's source: the connection the account target prepared
// (its view's publication) and its run through the target. Handing the
// connection back is the target's: its Close.
class accountTargetPort final : public productAttemptPackage {
 public:
  explicit accountTargetPort(const customerProductAttempt& account) : account_(account) {}
  base::Result<ConnectionInfoPublication> PrepareProductConnection(const base::Context&) override {
    const ConnectionInfoPublication* publication =
        csplocalpackage::packagePublicationOf(account_.view.Publication);
    if (publication == nullptr || publication->empty())
      return base::Fail(ErrAccountOwnerUnavailable);
    return *publication;
  }
  bool AbandonPreparedProductConnection(const ConnectionInfoPublication&) override { return false; }
  base::Result<base::WallTime> RegistryTime() const override {
    return account_.target->RegistryTime();
  }
  std::string RunRoot() const override { return account_.view.RunRoot; }
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> ready,
                                           ProductRunConfig config) override {
    return account_.target->Run(
        ctx, {std::move(relayOpened), std::move(published), std::move(ready)}, std::move(config));
  }

 private:
  const customerProductAttempt& account_;
};

}  // namespace

std::unique_ptr<productAttemptPackage> accountAttemptPort(const customerProductAttempt& account) {
  return std::make_unique<accountTargetPort>(account);
}

}  // namespace producthost
