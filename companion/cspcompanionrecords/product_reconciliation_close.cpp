#include "companion/cspcompanionrecords/product_reconciliation_close.h"

#include <array>
#include <cstdint>

#include "base/io.h"
#include "companion/cspcarrier/websocket_frame.h"

namespace cspcompanionrecords {
namespace {

// The peer's end of the stream: a plain end of stream, or the normal close
// by which a WebSocket stream ends; never an abnormal close.
bool peerEnded(const base::Error& err) {
  if (base::Is(err, base::ErrEOF)) return true;
  const auto* close = base::As<cspcarrier::websocket::CloseError>(err);
  return close != nullptr && (close->code() == cspcarrier::websocket::kCloseNormal ||
                              close->code() == cspcarrier::websocket::kCloseNoStatus);
}

}  // namespace

base::Error awaitProductReconciliationPeerClose(cspcarrier::Conn* conn) {
  if (conn == nullptr) return ErrReconciliationCompletionUnavailable;
  const auto deadline = base::SystemContinuousClock().Now() + kReconciliationPeerCloseWait;
  if (conn->SetReadDeadline(deadline)) {
    (void)conn->SetReadDeadline(std::nullopt);
    return ErrReconciliationCompletionUnavailable;
  }
  std::array<std::uint8_t, 1> one{};
  const base::IOResult read = conn->Read(base::MutableByteView(one.data(), one.size()));
  one[0] = 0;
  (void)conn->SetReadDeadline(std::nullopt);
  if (read.n == 0 && peerEnded(read.err)) return base::Error();
  return ErrReconciliationCompletionUnconfirmed;
}

}  // namespace cspcompanionrecords
