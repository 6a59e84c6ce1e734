// One direct LAN listener: the protocol host with the Join and Login hosts it
// hands connections to, for one operator-approved period.
//
//   serving --Retire--> retiring (no new connections, sessions finish) --> closed
//   serving --Close / lifetime end--> closed
//
// Retire and Close each act once and are safe from any thread; Close after
// Retire ends the remaining sessions at once. Close cancels the lifetime,
// closes the protocol host, then the Join and Login hosts, wipes the
// password copy and unregisters the three from the runtime. A host is held
// by a shared_ptr (make_shared): a retiring host keeps itself alive until
// its sessions have ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/sync.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

struct DirectLANHostParts {
  std::shared_ptr<SessionHostRuntime> runtime;
  std::shared_ptr<ProtocolHost> protocol;  // may be null
  std::shared_ptr<RuntimeOwned> join;
  std::shared_ptr<RuntimeOwned> login;
  // The host's own copy, shared only with the protocol host's bootstrap
  // (which reads it while the protocol host runs); wiped on Close after the
  // protocol host has closed.
  std::shared_ptr<base::SecretBytes> password;
  std::string address;                   // the listener's actual address
  std::function<void()> cancelLifetime;  // may be empty
};

class DirectLANHost final : public std::enable_shared_from_this<DirectLANHost> {
 public:
  explicit DirectLANHost(DirectLANHostParts parts);
  DirectLANHost(const DirectLANHost&) = delete;
  DirectLANHost& operator=(const DirectLANHost&) = delete;
  ~DirectLANHost();

  const std::string& Address() const { return address_; }
  // Notified when the protocol host has stopped accepting and every session
  // on it has ended; already notified without a protocol host.
  const base::Signal& Done() const;
  // Ends when Done is notified (already ended without a protocol host): the
  // form of Done a watcher takes without a waiting thread.
  base::Context DoneContext() const;
  // The protocol host's reports; never null: an already-closed channel
  // without a protocol host.
  cspcompanionrecords::ProtocolHostErrors* Errors() const;
  // Once: stops new connections and closes the host when the protocol host
  // is done. Without a protocol host: Close at once.
  void Retire();
  // Once: tears the host down (see above).
  void Close();

 private:
  DirectLANHostParts parts_;
  const std::string address_;
  std::once_flag once_;
  std::once_flag retireOnce_;
  base::Signal noProtocol_;
  base::CancelableContext noProtocolEnded_ = base::WithCancel(base::Context::Background());
  mutable cspcompanionrecords::ProtocolHostErrors noErrors_;  // closed at construction
};

}  // namespace cspsessionhosts
