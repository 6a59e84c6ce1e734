#include "companion/cspsessionhosts/prefixed_connection.h"

#include <algorithm>

namespace cspsessionhosts {

base::IOResult prefixedConnection::Read(base::MutableByteView buf) {
  {
    std::lock_guard lock(mu_);
    if (served_ < prefix_.size()) {
      if (buf.empty()) return {};
      const std::size_t n = std::min(buf.size(), prefix_.size() - served_);
      std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(served_), n, buf.begin());
      served_ += n;
      return {static_cast<std::int64_t>(n), base::Error()};
    }
  }
  return inner_->Read(buf);
}

std::optional<base::Context> prefixedConnection::carrierDone() const {
  const auto* done = dynamic_cast<const CarrierDone*>(inner_.get());
  if (done == nullptr) return std::nullopt;
  return done->carrierDone();
}

cspcarrier::PendingConsentReadAhead::ReadAheadStart
prefixedConnection::BeginPendingConsentReadAhead() {
  auto* readAhead = dynamic_cast<cspcarrier::PendingConsentReadAhead*>(inner_.get());
  if (readAhead == nullptr) return {};
  return readAhead->BeginPendingConsentReadAhead();
}

}  // namespace cspsessionhosts
