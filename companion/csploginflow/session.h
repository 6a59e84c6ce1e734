// The manager's session record (internal to the package).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/wall_time.h"
#include "companion/csplogin/keys.h"
#include "companion/csplogin/login.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspwire/envelope.h"

namespace csploginflow {

struct Manager::Session {
  std::mutex mu;  // guards every field below
  csploginflow::State state;
  csplogin::LoginIntentBody intent;
  cspwire::Envelope intentEnvelope;
  csplogin::LoginOfferBody offer;
  cspwire::Envelope offerEnvelope;
  BindingRecord record;  // the session's own copy
  ChannelPlan plan;
  base::WallTime expiresAt;
  std::unique_ptr<cspopaque::LoginServer> opaque;  // between KE1 and KE3
  base::Bytes ke1, ke2, ke3;
  std::array<std::uint8_t, 64> transcriptHash{};
  csplogin::Derived derived;
  std::unique_ptr<csplogin::SecureChannel> channel;
  std::shared_ptr<ConnectedHandoff> handoff;
  base::Bytes agentBind, companionBind, agentFinished, reconciliation, ready, ack;
  bool status2Published = false;

  OfferID offerID() const;
};

// Under the session lock. Harmless when repeated.
void clearSecrets(Manager::Session& s);
bool activeState(const csploginflow::State& state);

}  // namespace csploginflow
