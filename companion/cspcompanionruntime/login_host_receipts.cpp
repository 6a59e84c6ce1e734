// The connection receipt of a Login host's channel: the channel's
// projection and lifecycle, signed with the host's copy of the companion's
// key.
#include "companion/cspcompanionruntime/login_host_channel_hooks.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/ed25519.h"
#include "companion/cspcompanionrecords/connection_receipt_lifecycle.h"
#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspsessionhosts/connection_receipt_runtime_ports.h"

namespace cspcompanionruntime {

namespace {

csplocalaccess::Session localSession(const cspcustomeraccess::LocalSession& s) {
  return {{s.Policy.Agent, s.Policy.Media}, s.ConnectionLabel, s.ConnectionReceipt};
}

}  // namespace

cspapplicationruntime::ConnectionReceiptCallback loginHostConnectionReceipt(
    std::weak_ptr<LoginApplicationHost> weak) {
  return [weak](const base::Context& ctx,
                const attachsupervisor::CommittedApplicationBinding& binding,
                const cspcustomeraccess::LocalSession& local)
             -> base::Result<std::shared_ptr<cspapplicationruntime::ConnectionReceiptLifecycle>> {
    auto host = weak.lock();
    if (!host || !local.ConnectionReceipt || host->connectionReceiptDirectory().empty() ||
        ctx.Done())
      return base::Fail(ErrSelectedReceiptUnavailable);
    const csplocalaccess::Session session = localSession(local);
    cspsessionhosts::runtimeConnectionReceiptPorts ports(host->runtime());
    auto projection = cspcompanionrecords::connectionReceiptProjection(&ports, session, binding);
    if (!projection) return base::Fail(projection.error());
    cspcompanionrecords::LocalConnectionReceiptConfig rc;
    rc.Enabled = true;
    rc.Directory = host->connectionReceiptDirectory();
    rc.Binding = host->companion();
    rc.Snapshot = std::move(projection->Snapshot);
    rc.Session = session;
    rc.Card = std::move(projection->Card);
    const base::ByteView key = host->receiptPrivate();
    if (key.size() == base::crypto::kEd25519PrivateKeySize)
      rc.PublicKey = base::Bytes(key.begin() + base::crypto::kEd25519SeedSize, key.end());
    rc.Sign = [weak](std::string_view, base::ByteView message) -> base::Result<base::Bytes> {
      auto signing = weak.lock();
      if (!signing) return base::Fail(ErrReceiptSignerUnavailable);
      return signConnectionReceipt(signing->receiptPrivate(), message);
    };
    return cspcompanionrecords::NewLocalConnectionReceiptLifecycle(std::move(rc));
  };
}

base::Result<base::Bytes> signConnectionReceipt(base::ByteView privateKey, base::ByteView message) {
  if (privateKey.size() != base::crypto::kEd25519PrivateKeySize)
    return base::Fail(ErrReceiptSignerUnavailable);
  auto signature = base::crypto::Ed25519Sign(privateKey, message);
  if (!signature) return base::Fail(signature.error());
  return base::Bytes(signature->begin(), signature->end());
}

}  // namespace cspcompanionruntime
