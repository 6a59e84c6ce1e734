// What the product console reads of the running attempt's relay access and
// of the direct LAN control. The console depends only on these two small
// interfaces; bootstrapRelayAccess adapts the product bootstrap, and the
// direct LAN control implements productLANControl.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cspwormhole/time.h"
#include "companion/e2ee/process_dispatcher.h"

namespace productconsole {

// One relay access of a running attempt. Every operation may be called from
// any task.
class productRelayAccess {
 public:
  virtual ~productRelayAccess() = default;
  // Whether the access still belongs to the current admission period.
  virtual bool admissionCurrent() const = 0;
  // The owner-only file with the short (phone-style) password.
  virtual std::string publicPasswordPath() const = 0;
  // The owner-only file with the strong 48-byte password.
  virtual std::string passwordPath() const = 0;
  virtual std::string computerID() const = 0;
  virtual std::string relayAddress() const = 0;
  virtual cspwormhole::Time expiresAt() const = 0;
  // The wormhole invitation's view; without an invitation the status
  // "Wormhole-Einladung nicht verfügbar".
  virtual productinvitation::productInvitationView invitationView() const = 0;
  // The invitation's current display code and its expiry; "" without one.
  virtual std::pair<std::string, cspwormhole::Time> invitationCode() const = 0;
};

// The product bootstrap as a relay access (null: no access).
std::shared_ptr<productRelayAccess> bootstrapRelayAccess(
    std::shared_ptr<productbootstrap::productBootstrap> bootstrap);

struct productLANStatus {
  bool enabled = false;
  bool parked = false;
  std::string address;  // the listener's address, "" when unknown
};

// The direct LAN control of a product run.
class productLANControl {
 public:
  virtual ~productLANControl() = default;
  // Turns direct LAN on or off; it prints its own line on success.
  virtual base::Error toggle(const base::Context& ctx) = 0;
  virtual productLANStatus status() = 0;
  // Prints the LAN invitation lines.
  virtual void showInvitation(e2ee::LocalTextWriter& out) = 0;
  // Prints the manual LAN details; whether it printed anything.
  virtual bool show(e2ee::LocalTextWriter& out) = 0;
};

}  // namespace productconsole
