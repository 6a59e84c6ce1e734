#include "base/ct.h"
#include "companion/cspsessionhosts/local_account_target.h"

namespace cspsessionhosts {

localAccountEndpointAdmission::localAccountEndpointAdmission(
    std::weak_ptr<LocalAccountTarget> target, std::shared_ptr<localAccountPackage> package,
    std::shared_ptr<accountPreparedConnection> active, base::SecretBytes proof,
    std::shared_ptr<localAccountGrant> grant, std::string compact)
    : target_(std::move(target)),
      package_(std::move(package)),
      active_(std::move(active)),
      proof_(std::move(proof)),
      grant_(std::move(grant)),
      compact_(std::move(compact)) {}

localAccountEndpointAdmission::~localAccountEndpointAdmission() { close(); }

void localAccountEndpointAdmission::close() {
  // The package keeps its installed admission and the admission its package:
  // a closed admission lets go of the package and connection so neither
  // outlives the other. They are dropped after the lock.
  std::shared_ptr<localAccountPackage> package;
  std::shared_ptr<accountPreparedConnection> active;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    proof_.Clear();  // wipes
    grant_.reset();
    std::fill(compact_.begin(), compact_.end(), '\0');
    compact_.clear();
    package = std::move(package_);
    active = std::move(active_);
  }
}

base::Error localAccountEndpointAdmission::requireClaimedTicketEndpoint(
    const cspregistryv2::Client* client) {
  if (closed_ || !package_ || !active_ || !client) return ErrLocalAccountTargetUnavailable;
  return package_->requireClaimedConnection(active_, client);
}

base::Result<cspregistryv2::PreparedRendezvousTicket> localAccountEndpointAdmission::prepareTicket(
    const base::Context& ctx, const cspregistryv2::Client& client) {
  // Held across the whole request: the account lock is only taken inside.
  std::lock_guard l(mu_);
  if (closed_ || !package_ || !active_ || !grant_)
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  auto now = package_->RegistryTime();
  if (!now) return std::unexpected(now.error());
  if (base::Error err = requireClaimedTicketEndpoint(&client)) return std::unexpected(err);
  if (base::Error err = grant_->RequireForNewAdmission(*now)) return std::unexpected(err);
  (void)ctx;
  base::Bytes release = package_->productRelease(active_);
  return cspregistryv2::PrepareAccountRendezvousTicket(client, proof_.view(), compact_, release,
                                                       shared_from_this());
}

base::Error localAccountEndpointAdmission::UseForNewAdmission(
    const base::Context& ctx, std::string_view compact, base::ByteView proof,
    const std::function<base::WallTime()>& now, const std::function<base::Error()>& write) {
  if (!now || !write) return ErrLocalAccountTargetUnavailable;
  std::lock_guard l(mu_);
  if (closed_ || !package_ || !active_ || !grant_) return ErrLocalAccountTargetUnavailable;
  if (compact != compact_ || proof.size() != proof_.size() ||
      !base::crypto::ConstantTimeEqual(proof, proof_.view()))
    return ErrLocalAccountTargetUnavailable;
  // The package's Registry time decides, not the caller's clock.
  auto package = package_;
  auto clock = [package] {
    auto t = package->RegistryTime();
    return t ? *t : base::WallTime();
  };
  auto active = active_;
  return grant_->UseForNewAdmission(ctx, compact_, proof_.view(), clock, [&]() -> base::Error {
    if (ctx.Done()) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = package->requireClaimedConnection(active, nullptr)) return err;
    return write();
  });
}

void PrintTo(const localAccountEndpointAdmission& a, std::ostream* os) { *os << a.String(); }
std::ostream& operator<<(std::ostream& os, const localAccountEndpointAdmission& a) {
  return os << a.String();
}

}  // namespace cspsessionhosts
