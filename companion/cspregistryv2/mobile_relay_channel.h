// The relay stream of a claimed Mobile relay authorization, as a channel that
// remembers under which prepared ticket and admission proposal it was claimed
// and (for the phone) the admitted route publication made over it.
//
// States, shared by every copy of a channel:
//   open         reads, writes, the controller channel check and one route
//                publication
//   write-ended  (CloseWrite while open) reads; writes reach the stream, whose
//                sending side is closed; no controller check, no new publication
//   closed       (Close from either state) nothing; Close again succeeds
//                without effect, CloseWrite fails with cspcarrier::ErrConnClosed
//
// The state lock guards only the three state fields; it is never held while
// the stream is read, written or closed, except by the publication's write
// gate, which holds it around the one write of its request. Read and Write
// may run on different tasks at once; Close may come from any task.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspregistryv2/mobile_admission_proposal.h"

namespace cspregistryv2 {

class MobileRendezvousClient;
struct PreparedMobileRendezvousTicket;
class PreparedMobileTargetRoutePublication;

inline const base::FixedError ErrMobileOrderedCloseUnavailable{
    "Vazeva Rudaz ordered sender close unavailable"};

// What all copies of one channel share.
struct mobileRelayChannelState {
  std::mutex mu;
  bool closed = false;      // set once by Close
  bool writeEnded = false;  // set by CloseWrite while not closed
  // The phone's admitted route publication over this channel, stored at most
  // once while the channel is open for writing.
  std::shared_ptr<const PreparedMobileTargetRoutePublication> publication;
};

class MobileRelayChannel final : public cspcarrier::Conn {
 public:
  // The empty channel: no stream, no state.
  MobileRelayChannel() = default;
  // A new open channel (made by a successful relay attempt).
  MobileRelayChannel(std::shared_ptr<cspcarrier::Conn> stream,
                     std::shared_ptr<const MobileRendezvousClient> owner,
                     std::shared_ptr<const PreparedMobileRendezvousTicket> prepared,
                     MobileAdmissionProposal proposal);

  // The stream's own operations; without a stream Read and Write give 0
  // bytes and ErrConnClosed, the deadline setters ErrConnClosed, the
  // addresses the invalid address.
  base::IOResult Read(base::MutableByteView buf) override;
  base::IOResult Write(base::ByteView data) override;
  // Closes the stream the first time only; later calls succeed and do
  // nothing. Without a state: success.
  base::Error Close() override;
  // Marks the channel write-ended and closes the stream's sending side;
  // ErrMobileOrderedCloseUnavailable when the stream cannot (the channel
  // stays write-ended). After Close, or without a stream: ErrConnClosed.
  base::Error CloseWrite() override;
  cspcarrier::NetAddress LocalAddr() const override;
  cspcarrier::NetAddress RemoteAddr() const override;
  base::Error SetDeadline(cspcarrier::Deadline t) override;
  base::Error SetReadDeadline(cspcarrier::Deadline t) override;
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override;

  const std::shared_ptr<cspcarrier::Conn>& stream() const { return stream_; }
  const std::shared_ptr<const MobileRendezvousClient>& owner() const { return owner_; }
  const std::shared_ptr<const PreparedMobileRendezvousTicket>& prepared() const {
    return prepared_;
  }
  const MobileAdmissionProposal& proposal() const { return proposal_; }
  const std::shared_ptr<mobileRelayChannelState>& state() const { return state_; }
  // Under the state lock: neither closed nor write-ended. False without a state.
  bool openForWriting() const;

  // "Telvora Vazeva Rudaz channel [redacted]".
  std::string String() const;

 private:
  friend class mobileRelayChannelRef;
  std::shared_ptr<cspcarrier::Conn> stream_;
  std::shared_ptr<const MobileRendezvousClient> owner_;
  std::shared_ptr<const PreparedMobileRendezvousTicket> prepared_;
  MobileAdmissionProposal proposal_;
  std::shared_ptr<mobileRelayChannelState> state_;
};

// A channel held without owning its state: what a publication stored in that
// state keeps of its channel (owning it would keep both alive for good).
class mobileRelayChannelRef {
 public:
  mobileRelayChannelRef() = default;
  explicit mobileRelayChannelRef(const MobileRelayChannel& channel)
      : channel_(channel), state_(channel.state_) {
    channel_.state_.reset();
  }
  // The channel again; the empty channel once its state is gone.
  MobileRelayChannel lock() const {
    auto state = state_.lock();
    if (!state) return {};
    MobileRelayChannel c = channel_;
    c.state_ = std::move(state);
    return c;
  }

 private:
  MobileRelayChannel channel_;  // without its state
  std::weak_ptr<mobileRelayChannelState> state_;
};

void PrintTo(const MobileRelayChannel& channel, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const MobileRelayChannel& channel);

}  // namespace cspregistryv2
