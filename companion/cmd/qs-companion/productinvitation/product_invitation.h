// The product invitation: one invitation for a phone kept on offer over Magic
// Wormhole, within an overall deadline, in cycles of at most five minutes
// with a fresh code each, and its status view for the local user.
//
// startProductInvitationWithTimeSource returns at once; the delivery task
// (one thread) runs the cycles:
//   - "Wormhole-Einladung wird vorbereitet": the cycle's payload expiry is set
//     to now + min(deadline − now, the continuous limit's remaining time,
//     5 min) and sent;
//   - "Wormhole-Einladung bereit": a short code is on offer until its
//     transfer ends (delivered or not), then the next cycle begins at once;
//   - "Wormhole derzeit nicht erreichbar; manuelle Verbindung bleibt
//     möglich": the send failed; the next cycle follows after 5 s;
//   - "Wormhole-Einladung beendet": the context ended, the deadline is 5 s or
//     less away, or the clock or the limit failed.
// When a phone has completed the key agreement, the view shows the verifier
// of the current code, and the code and verifier stay as the compared pair
// through later cycles.
//
// With a view path, every state change replaces the view file as a whole
// (a "wormhole-write-" staging directory beside it, "view.json" written
// exclusively, renamed onto the path); the file is removed when the task
// ends. Its JSON: {"code", "verifier", "compared_code", "compared_verifier",
// "expires_at", "status"} in that order. File failures leave the previous
// file and are not reported.
//
// Lock: `mu` (writer-preferring) is held for writing by publish, file update
// included; view, currentCode and the verifier callback read under it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cspwormhole/connection_data.h"
#include "companion/cspwormhole/time.h"

namespace productinvitation {

inline constexpr std::string_view kStatusPreparing = "Wormhole-Einladung wird vorbereitet";
inline constexpr std::string_view kStatusReady = "Wormhole-Einladung bereit";
inline constexpr std::string_view kStatusUnreachable =
    "Wormhole derzeit nicht erreichbar; manuelle Verbindung bleibt möglich";
inline constexpr std::string_view kStatusEnded = "Wormhole-Einladung beendet";
inline constexpr std::string_view kStatusUnavailable = "Wormhole-Einladung nicht verfügbar";

struct productInvitationView {
  std::string code;
  std::string verifier;
  std::string comparedCode;
  std::string comparedVerifier;
  cspwormhole::Time expiry;
  std::string status;
};

// The view file's JSON form of a view.
std::string EncodeView(const productInvitationView& v);

class productInvitation {
 public:
  ~productInvitation();
  productInvitation(const productInvitation&) = delete;
  productInvitation& operator=(const productInvitation&) = delete;

  // A copy of the visible fields.
  productInvitationView view() const;
  // The code and its expiry while the code is a valid display code and its
  // expiry is more than 1 s ahead; else "" and the zero time.
  std::pair<std::string, cspwormhole::Time> currentCode() const;
  // Cancels the delivery task and waits until it has ended. Not from the
  // delivery task itself.
  void close();

 private:
  friend std::shared_ptr<productInvitation> startProductInvitationWithTimeSource(
      const base::Context&, std::string, cspwormhole::Time, std::string,
      cspwormhole::ConnectionData, cspwormhole::Clock);
  productInvitation() = default;

  void run(base::Context ctx, cspwormhole::Time deadline, std::string address,
           cspwormhole::ConnectionData payload);
  void publish(std::string code, std::string verifier, std::string comparedCode,
               std::string comparedVerifier, cspwormhole::Time expiry, std::string_view status);
  void writeViewFile(const productInvitationView& v);

  mutable base::WriterPreferringMutex mu;
  base::CancelFunc cancel;
  base::Signal done;
  std::string path;
  productInvitationView state;  // code, verifier, compared pair, expiry, status
  cspwormhole::Clock clock;
  std::thread task;
  std::mutex closeMu;  // one joiner at a time
};

// The view of an absent invitation: status "Wormhole-Einladung nicht verfügbar".
productInvitationView viewOf(const productInvitation* invitation);

std::shared_ptr<productInvitation> startProductInvitationWithTimeSource(
    const base::Context& ctx, std::string viewPath, cspwormhole::Time deadline, std::string address,
    cspwormhole::ConnectionData payload, cspwormhole::Clock clock);

}  // namespace productinvitation
