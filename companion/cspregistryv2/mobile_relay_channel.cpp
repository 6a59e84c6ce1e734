#include "companion/cspregistryv2/mobile_relay_channel.h"

namespace cspregistryv2 {
namespace {

constexpr std::string_view kChannelText = "Telvora Vazeva Rudaz channel [redacted]";

}  // namespace

MobileRelayChannel::MobileRelayChannel(
    std::shared_ptr<cspcarrier::Conn> stream, std::shared_ptr<const MobileRendezvousClient> owner,
    std::shared_ptr<const PreparedMobileRendezvousTicket> prepared,
    MobileAdmissionProposal proposal)
    : stream_(std::move(stream)),
      owner_(std::move(owner)),
      prepared_(std::move(prepared)),
      proposal_(std::move(proposal)),
      state_(std::make_shared<mobileRelayChannelState>()) {}

base::IOResult MobileRelayChannel::Read(base::MutableByteView buf) {
  if (!stream_) return {0, cspcarrier::ErrConnClosed};
  return stream_->Read(buf);
}

base::IOResult MobileRelayChannel::Write(base::ByteView data) {
  if (!stream_) return {0, cspcarrier::ErrConnClosed};
  return stream_->Write(data);
}

base::Error MobileRelayChannel::Close() {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
  }
  return stream_ ? stream_->Close() : base::Error();
}

base::Error MobileRelayChannel::CloseWrite() {
  if (!state_ || !stream_) return cspcarrier::ErrConnClosed;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return cspcarrier::ErrConnClosed;
    state_->writeEnded = true;
  }
  base::Error err = stream_->CloseWrite();
  if (base::Is(err, cspcarrier::ErrCloseWriteUnsupported)) return ErrMobileOrderedCloseUnavailable;
  return err;
}

cspcarrier::NetAddress MobileRelayChannel::LocalAddr() const {
  return stream_ ? stream_->LocalAddr() : cspcarrier::NetAddress{};
}

cspcarrier::NetAddress MobileRelayChannel::RemoteAddr() const {
  return stream_ ? stream_->RemoteAddr() : cspcarrier::NetAddress{};
}

base::Error MobileRelayChannel::SetDeadline(cspcarrier::Deadline t) {
  return stream_ ? stream_->SetDeadline(t) : cspcarrier::ErrConnClosed;
}

base::Error MobileRelayChannel::SetReadDeadline(cspcarrier::Deadline t) {
  return stream_ ? stream_->SetReadDeadline(t) : cspcarrier::ErrConnClosed;
}

base::Error MobileRelayChannel::SetWriteDeadline(cspcarrier::Deadline t) {
  return stream_ ? stream_->SetWriteDeadline(t) : cspcarrier::ErrConnClosed;
}

bool MobileRelayChannel::openForWriting() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->closed && !state_->writeEnded;
}

std::string MobileRelayChannel::String() const { return std::string(kChannelText); }
void PrintTo(const MobileRelayChannel&, std::ostream* os) { *os << kChannelText; }
std::ostream& operator<<(std::ostream& os, const MobileRelayChannel&) { return os << kChannelText; }

}  // namespace cspregistryv2
