// What a registry client asks of the parts around it: the trust that names
// the current registry bundle, the gate that admits the write of a granted
// request, and the interfaces through which authenticated registry time, an
// authenticated client's authority and the Mobile operations take part in
// preparing and executing requests. A client without them (no registry time,
// no authority, no Mobile authority) is a plain public client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/wire.h"

namespace cspregistryv2 {

class Client;
class preparedRequest;

// The registry trust of one trust context.
class clientTrust {
 public:
  virtual ~clientTrust() = default;
  // The registry trust bundle at `now`; nullopt when none is held.
  virtual base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime now) const = 0;
  // Whether `bundle` is still the current bundle at `now`.
  virtual base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                                     base::WallTime now) const = 0;
  // RequireCurrent for a bundle whose deterministic encoding the caller made
  // once (`encoding`; nullopt when it could not be made): a trust that judges
  // a bundle by its encoding compares this one instead of encoding `bundle`
  // again. The same answer as RequireCurrent; by default RequireCurrent.
  virtual base::Error RequireCurrentEncoded(const cspidentity::RegistryTrustBundle& bundle,
                                            const std::optional<base::Bytes>& encoding,
                                            base::WallTime now) const {
    (void)encoding;
    return RequireCurrent(bundle, now);
  }
};

// Decides, at the moment a request carrying a grant is written, whether the
// account or installation admission behind the grant may still be used. If
// it may, it calls `write` once and returns its result; otherwise it returns
// its own error without calling it.
class AccountAdmissionWriteGate {
 public:
  virtual ~AccountAdmissionWriteGate() = default;
  virtual base::Error UseForNewAdmission(const base::Context& ctx, std::string_view grant,
                                         base::ByteView payload,
                                         const std::function<base::WallTime()>& now,
                                         const std::function<base::Error()>& write) = 0;
};

// A relay attempt runner's refusal when an authority runs no attempts.
inline const base::FixedError ErrRelayAttemptRunnerUnavailable{
    "Registry relay attempt runner unavailable"};

// What an authenticated client stands for (client_authority_record.h has the
// record the authenticated constructors build).
class authenticatedClientAuthority {
 public:
  // One relay authorization attempt, run by runRelayAttempt.
  using RelayAttemptStep = std::function<base::Error()>;

  virtual ~authenticatedClientAuthority() = default;
  // Whether runRelayAttempt runs attempts at all (connection clients only).
  virtual bool runsRelayAttempts() const { return false; }
  // Runs `step` once as a bounded attempt while the registry authority stays
  // current; the step's failure, a refusal, an ended context or an authority
  // that changed meanwhile is an error. client_authority_record.h states
  // what the step may call.
  virtual base::Error runRelayAttempt(const base::Context&, const RelayAttemptStep&) const {
    return ErrRelayAttemptRunnerUnavailable;
  }
  // The expiry of the connection information the authority was built for
  // (Unix ms; 0 when there is none).
  virtual std::uint64_t connectionExpiresAtMS() const { return 0; }
  // Whether the client was built for a verified connection.
  virtual bool holdsVerifiedConnection() const { return false; }
  virtual base::Error validateAt(base::WallTime now) const = 0;
  virtual base::Error requireFresh(base::WallTime now, std::int64_t reading) const = 0;
  // The registry bundle the authority was established with.
  virtual const cspidentity::RegistryTrustBundle& bundle() const = 0;
  // That bundle's deterministic encoding when the authority keeps it (made
  // once, as the bundle never changes); null when it does not, and callers
  // encode bundle() themselves. Kept, it is nullopt for a bundle that cannot
  // be encoded.
  virtual const std::optional<base::Bytes>* bundleEncoding() const { return nullptr; }
  virtual base::Error acceptsRendezvousProof(base::ByteView payload,
                                             std::string_view audience) const = 0;
  virtual base::Error acceptsPostJoinProof(base::ByteView payload, std::string_view audience,
                                           base::WallTime now, std::int64_t reading) const = 0;
};

// The Mobile admission authority given to a Mobile rendezvous ticket.
class mobileAdmissionAuthority {
 public:
  virtual ~mobileAdmissionAuthority() = default;
  virtual base::Error acceptsProof(const Client& client, base::ByteView payload,
                                   base::WallTime now) const = 0;
  virtual base::Error requireAdmissionCurrent(const Client& client, base::WallTime now) const = 0;
};

// An admitted Mobile target route publication riding on a prepared request.
class mobileRoutePublication {
 public:
  virtual ~mobileRoutePublication() = default;
  // The publication's gate, owner and receipt still admit writing `request`
  // through `client`.
  virtual base::Error admitsWrite(const Client& client, const preparedRequest& request) const = 0;
  // Checked before and after every write of the request.
  virtual base::Error requireAdmissionCurrent(const Client& client, base::WallTime now) const = 0;
};

}  // namespace cspregistryv2
