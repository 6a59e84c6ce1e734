// The client side of the loopback requests to a running owner.
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cspcarrier/tcp.h"

namespace instancelease {
namespace {

constexpr auto kExchangeTime = std::chrono::seconds(2);
constexpr std::size_t kAnswerLimit = 64;

struct Exchange {
  std::string answer;
  base::Error readErr;
  base::Error connectErr;  // connecting or writing failed
};

// One connection over which `request` is sent and one line (up to and with
// its line feed) read, all by `deadline`.
Exchange AskOnce(cspcarrier::Conn& conn, std::string_view request, base::ContinuousTime deadline) {
  Exchange out;
  (void)conn.SetDeadline(deadline);
  if (base::Error err = base::WriteAll(conn, base::AsBytes(request))) {
    out.connectErr = err;
    return out;
  }
  char c = 0;
  while (out.answer.size() < kAnswerLimit) {
    base::IOResult r = conn.Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(&c), 1));
    if (r.n == 1) {
      out.answer.push_back(c);
      if (c == '\n') break;
      continue;
    }
    out.readErr = r.err ? r.err : base::ErrEOF;
    break;
  }
  return out;
}

// Sends `request` to the record's endpoint (2 s to connect) and reads one
// line within 2 s of the connection. An owner crowded by silent connections
// may close this one for a newcomer before reading it: a connection closed
// before any answer is made once more, within the same 2 s.
Exchange Ask(const canonicalInstanceRecord& record, std::string_view request) {
  std::optional<cspcarrier::NetAddress> address = loopbackEndpoint(record.endpoint);
  if (!address) return Exchange{{}, {}, ErrInstanceEndpointNotLocal};
  base::ContinuousClock& clock = base::SystemContinuousClock();
  std::optional<base::ContinuousTime> deadline;  // from the first connection on
  for (int attempt = 0;; ++attempt) {
    auto [ctx, cancel] = deadline
                             ? base::WithDeadline(base::Context::Background(), *deadline, clock)
                             : base::WithTimeout(base::Context::Background(), kExchangeTime, clock);
    base::Result<std::unique_ptr<cspcarrier::Conn>> conn = cspcarrier::DialTCP(ctx, *address);
    cancel();
    if (!conn) return Exchange{{}, {}, conn.error()};
    if (!deadline) deadline = clock.Now() + kExchangeTime;
    Exchange out = AskOnce(**conn, request, *deadline);
    (void)(*conn)->Close();
    if (attempt > 0 || !out.answer.empty() || clock.Now() >= *deadline) return out;
  }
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

}  // namespace instancelease
