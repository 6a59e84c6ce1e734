// runSlots: the protocol host's run slots, and the share of them one remote
// address may hold before it authenticates.
//
// Every accepted connection holds one slot from its admission to its
// release; at most the run limit are held at once, and a newcomer beyond it
// is refused. Until a connection authenticates it also counts against its
// remote address, which may hold at most half the slots that way (at least
// one), so that one slow or hostile host cannot shut every other controller
// out. A newcomer from an address at its share takes the slot of that
// address's oldest connection that has not yet sent its first complete
// message, which the caller closes; once a connection's first message has
// arrived it is never replaced (its own deadlines bound it). With no such
// connection at the share, the newcomer is refused as at a full table.
//
//   auto admitted = slots.admit(conn);
//   if (!admitted.id) refuse(conn);
//   if (admitted.evicted) admitted.evicted->Close();
//   ... slots.firstMessage(id) once its first complete message arrived ...
//   ... slots.authenticated(id) once the peer is known ...
//   slots.release(id);
//
// Thread-safe; nothing is closed under the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "companion/cspcarrier/conn.h"

namespace cspcompanionrecords {

class runSlots {
 public:
  explicit runSlots(int limit);
  runSlots(const runSlots&) = delete;
  runSlots& operator=(const runSlots&) = delete;

  struct Admission {
    std::uint64_t id = 0;  // 0: refused, every slot (or the address's share) is held
    // The connection whose slot the newcomer took; the caller closes it.
    std::shared_ptr<cspcarrier::Conn> evicted;
  };
  Admission admit(const std::shared_ptr<cspcarrier::Conn>& connection);

  // The connection's first complete message arrived: no newcomer replaces
  // it from now on.
  void firstMessage(std::uint64_t id);
  // The connection no longer counts against its address.
  void authenticated(std::uint64_t id);
  // Gives the slot back; nothing for an evicted connection (its slot went to
  // the newcomer) or an unknown id.
  void release(std::uint64_t id);

  // The share one address may hold unauthenticated.
  int addressShare() const { return share_; }

 private:
  struct entry {
    std::string address;
    std::weak_ptr<cspcarrier::Conn> connection;
    bool unauthenticated = true;
    bool spoken = false;  // its first complete message has arrived
  };

  const int limit_;
  const int share_;
  std::mutex mu_;
  std::uint64_t next_ = 0;  // ids, in the order of admission
  std::map<std::uint64_t, entry> held_;
  std::map<std::string, int> unauthenticated_;  // per address
};

}  // namespace cspcompanionrecords
