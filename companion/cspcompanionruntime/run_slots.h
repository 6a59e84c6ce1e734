// runSlots: the protocol host's run slots, and the share of them one remote
// address may hold before it authenticates.
//
// Every accepted connection holds one slot from its admission to its
// release; at most the run limit are held at once, and a newcomer beyond it
// is refused. Until a connection authenticates it also counts against its
// remote address, which may hold at most half the slots that way (at least
// one), so that one slow or hostile host cannot shut every other controller
// out. A newcomer from an address at its share is admitted all the same: it
// takes the slot of that address's unauthenticated connection that has gone
// longest without a complete message, which the caller closes.
//
//   auto admitted = slots.admit(conn);
//   if (!admitted.id) refuse(conn);
//   if (admitted.evicted) admitted.evicted->Close();
//   ... slots.progressed(id) after each complete message ...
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

namespace cspcompanionruntime {

class runSlots {
 public:
  explicit runSlots(int limit);
  runSlots(const runSlots&) = delete;
  runSlots& operator=(const runSlots&) = delete;

  struct Admission {
    std::uint64_t id = 0;  // 0: refused, every slot is held
    // The connection whose slot the newcomer took; the caller closes it.
    std::shared_ptr<cspcarrier::Conn> evicted;
  };
  Admission admit(const std::shared_ptr<cspcarrier::Conn>& connection);

  // A complete message arrived on the connection: it moves behind every
  // other connection of its address in the line for eviction.
  void progressed(std::uint64_t id);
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
    std::uint64_t lastMessage = 0;  // order of the last complete message
  };

  const int limit_;
  const int share_;
  std::mutex mu_;
  std::uint64_t next_ = 0;     // ids and message order
  std::map<std::uint64_t, entry> held_;
  std::map<std::string, int> unauthenticated_;  // per address
};

}  // namespace cspcompanionruntime
