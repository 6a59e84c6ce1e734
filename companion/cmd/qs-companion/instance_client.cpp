// The client side of the loopback requests to a running owner.
#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/instance_lease.h"
#include "companion/cspcarrier/tcp.h"

namespace qscompanion {
namespace {

constexpr auto kExchangeTime = std::chrono::seconds(2);
constexpr std::size_t kAnswerLimit = 64;

struct Exchange {
  std::string answer;
  base::Error readErr;
  base::Error connectErr;  // connecting or writing failed
};

// Sends `request` to the record's endpoint and reads one line (up to and with
// its line feed) within 2 s.
Exchange Ask(const canonicalInstanceRecord& record, std::string_view request) {
  Exchange out;
  std::optional<cspcarrier::NetAddress> address = loopbackEndpoint(record.endpoint);
  if (!address) {
    out.connectErr = ErrInstanceEndpointNotLocal;
    return out;
  }
  base::ContinuousClock& clock = base::SystemContinuousClock();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExchangeTime, clock);
  base::Result<std::unique_ptr<cspcarrier::Conn>> conn = cspcarrier::DialTCP(ctx, *address);
  cancel();
  if (!conn) {
    out.connectErr = conn.error();
    return out;
  }
  (void)(*conn)->SetDeadline(clock.Now() + kExchangeTime);
  if (base::Error err = base::WriteAll(**conn, base::AsBytes(request))) {
    out.connectErr = err;
    (void)(*conn)->Close();
    return out;
  }
  char c = 0;
  while (out.answer.size() < kAnswerLimit) {
    base::IOResult r = (*conn)->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(&c), 1));
    if (r.n == 1) {
      out.answer.push_back(c);
      if (c == '\n') break;
      continue;
    }
    out.readErr = r.err ? r.err : base::ErrEOF;
    break;
  }
  (void)(*conn)->Close();
  return out;
}

}  // namespace

base::Error signalCanonicalInstance(const canonicalInstanceRecord& record) {
  Exchange e = Ask(record, record.token + "\n");
  if (e.connectErr || e.answer != "reopened\n") return ErrReopenNotAuthenticated;
  return {};
}

std::pair<bool, base::Error> requestCanonicalParkedYield(const canonicalInstanceRecord& record) {
  Exchange e = Ask(record, record.token + " yield\n");
  if (e.connectErr) return {false, e.connectErr};
  return {e.answer == "yielding\n", e.answer.ends_with('\n') ? base::Error() : e.readErr};
}

}  // namespace qscompanion
