#include "companion/cspcompanionruntime/product_reconciliation_close.h"

#include <array>
#include <cstdint>

#include "base/io.h"

namespace cspcompanionruntime {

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
  if (read.n == 0 && base::Is(read.err, base::ErrEOF)) return base::Error();
  return ErrReconciliationCompletionUnconfirmed;
}

}  // namespace cspcompanionruntime
