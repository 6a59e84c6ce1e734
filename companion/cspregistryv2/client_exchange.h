// One registry exchange: the framed request and the fixed-size response block
// over one new connection, under an attempt window that the continuous clock
// closes.
//
// On the wire (N = length of the encoded request, B = the response block
// size, 26624 for the Mobile route operations and 8192 for every other):
//
//   client   "QS-REGISTRY/2 client " ‖ 64 lower-case hex digits of a fresh
//            32-byte nonce ‖ LF ‖ N (4 bytes, big-endian) ‖ encoded request
//   registry L (4 bytes, big-endian, 1 <= L <= B) ‖ B bytes whose first L are
//            the ServiceResponse, then the end of the stream
//
// An execution holds the request's executeMu throughout, dials once, writes
// once, reads exactly 4 + B bytes and one more read that must see the end of
// the stream, then verifies the registry's signature by the current bundle's
// preferred key and the windows: the attempt (10 s of continuous time, never
// past the prepared lifetime), the receipt (10 s of wall time from the
// execution's clock capture) and the response's own validity. A watcher timed
// by the continuous clock's timer service re-checks the window every 10 ms
// (on a worker: a check may wait for the trust store's lock) and cancels the
// attempt when it closes; cancelling closes the connection, so a blocked read
// or write ends within about 10 ms.
//
// Failures. Refusals before the exchange: ErrServiceUnavailable as a plain
// error, ErrAccountAdmissionChanged, the two Mobile texts; a request carrying
// a grant or an endpoint release over a transport that does not carry grants:
// ErrServiceUnavailable before any connect. Malformed framing or an
// undecodable response: ErrResponseStructure. Everything else: a
// registryExecutionFailure ("public identity service unavailable") with the
// stage word of the failing step; no inner text is passed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/https.h"
#include "companion/cspregistryv2/client.h"

namespace cspregistryv2 {

inline const base::FixedError ErrAccountAdmissionChanged{
    "local Account admission changed before request write"};
inline const base::FixedError ErrResponseStructure{"Registry response structure rejected"};
inline const base::FixedError ErrRequestCanceled{"Registry request canceled"};
inline const base::FixedError ErrRequestDeadline{"Registry request deadline exceeded"};
inline const base::FixedError ErrResponseDeadline{"Registry response deadline exceeded"};
inline const base::FixedError ErrDialCanceled{"Registry dial canceled"};
inline const base::FixedError ErrTransportDeadline{"Registry transport deadline exceeded"};
inline const base::FixedError ErrTransportNoProgress{"Registry transport made no progress"};
inline const base::FixedError ErrRequestWriteRejected{"Registry request write rejected"};
inline const base::FixedError ErrMobilePublicationUnavailable{
    "admitted Mobile route publication unavailable"};
// The exchange sizes a carrier refuses: the carriers' one transport error.
inline const base::Error& ErrExchangeSizes = cspcarrier::ErrTransportUnavailable;

inline constexpr std::string_view kRegistryHeaderPrefix = "QS-REGISTRY/2 client ";
inline constexpr std::size_t kRequestFramingBytes = 90;  // header line and length prefix
inline constexpr base::Duration kAttemptLifetime = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kReceiptWindow{10000};
inline constexpr std::uint64_t kResponseIssueAheadMS = 120000;
inline constexpr base::Duration kWatcherPeriod = std::chrono::milliseconds(10);

using CheckFunc = std::function<base::Error()>;
using WriteGateFunc = std::function<base::Error(const CheckFunc& write)>;

// B for the encoded request; ParseRequest's error unchanged.
base::Result<std::size_t> responseBlockForRequest(base::ByteView encoded);

// The sizes every connection of an exchange is told: the request stream
// (1 to 34999 bytes) and the response (8196 or 26628 bytes); else
// ErrExchangeSizes. An HTTPS registry connection keeps them.
using cspcarrier::ConfigureRegistryExchange;

// Dials on a task of its own and waits for the result or the end of ctx: a
// dial that blocks past cancellation never holds the caller up, and a
// connection that arrives late is closed. ErrDialCanceled when ctx ends or
// the check fails first; otherwise the dial's own result.
base::Result<std::unique_ptr<cspcarrier::Conn>> dialRegistryOnce(const base::Context& ctx,
                                                                 const DialFunc& dial,
                                                                 const CheckFunc& check);

// Writes all of `bytes`, running `check` before and after every write call:
// ErrTransportDeadline when it fails, ErrTransportNoProgress for a count
// below 0, above the rest, or 0 without an error; a write error unchanged.
base::Error writeRegistryFull(base::Writer& writer, base::ByteView bytes, const CheckFunc& check);

// start and now set, start <= now <= start + 10 s, now not before 1970, and
// the request's ExpiresAtMS not before now; else ErrResponseDeadline.
base::Error validateClientReceiptWindow(base::WallTime start, base::WallTime now,
                                        const ServiceRequest& request);
// now set and not before 1970, the body not expired at now, and its
// IssuedAtMS at most 120000 ms after now.
bool validClientResponseReceipt(base::WallTime now, const ServiceResponseBody& body);

// Runs `check` every 10 ms (timed on `timers`, run on a worker, since a
// check may wait for the trust store's lock) until it fails, which calls
// `cancel`, or `ctx` ends. The returned stop function (idempotent) stops it,
// waits for a check in progress, then calls `cancel`. No thread of its own.
std::function<void()> startPeriodicCheck(base::TimerService& timers, const base::Context& ctx,
                                         CheckFunc check, base::CancelFunc cancel);

// The window of one execution.
class clientAttemptWindow : public std::enable_shared_from_this<clientAttemptWindow> {
 public:
  // ErrRequestCanceled when ctx has ended; ErrRequestDeadline when the
  // request has expired at w or deadlineAlive fails.
  static base::Result<std::shared_ptr<clientAttemptWindow>> newAttemptWindow(
      std::shared_ptr<const Client> client, const base::Context& ctx,
      const preparedRequest& request, base::WallTime w, std::int64_t c,
      cspidentity::RegistryTrustBundle bundle);

  base::Error deadlineAlive() const;
  base::Error timeCheck(preparedRequest& request) const;
  base::Error check(preparedRequest& request) const;
  base::Error finalCheck(preparedRequest& request, base::WallTime start,
                         const ServiceRequest& record, const ServiceResponseBody& body) const;
  base::Duration remaining() const;

  // Makes the attempt context (a cancellable child of ctx) the window's
  // context and starts its watcher on the continuous clock's timer service.
  // The returned stop function (idempotent) stops the watcher, cancels the
  // attempt context and waits until the watcher is done.
  std::pair<base::Context, std::function<void()>> boundContext(
      const base::Context& ctx, std::shared_ptr<preparedRequest> request);

  std::int64_t continuousDeadline() const { return continuousDeadline_; }
  const cspidentity::RegistryTrustBundle& bundle() const { return bundle_->bundle(); }

 private:
  clientAttemptWindow() = default;

  std::shared_ptr<const Client> client_;
  base::Context context_;
  std::int64_t continuousDeadline_ = 0;
  base::WallTime requestExpiresAt_;
  // The bundle the attempt was opened with, its form and encoding made once
  // for the checks at every stage.
  std::optional<heldRegistryBundle> bundle_;
  // The request record passed its shape check when the window opened. The
  // record does not change while it is executed, so every time check of the
  // attempt reuses that answer and checks only the times.
  bool recordShaped_ = false;
};

// One attempt's window bound to its attempt context, as newAttemptWindow and
// boundContext make them; the watcher is stopped when this goes.
class boundAttemptWindow {
 public:
  // Errors: those of newAttemptWindow.
  static base::Result<boundAttemptWindow> open(std::shared_ptr<const Client> client,
                                               const base::Context& ctx,
                                               std::shared_ptr<preparedRequest> request,
                                               base::WallTime w, std::int64_t c,
                                               cspidentity::RegistryTrustBundle bundle);
  boundAttemptWindow(boundAttemptWindow&& other) noexcept;
  boundAttemptWindow& operator=(boundAttemptWindow&&) = delete;
  ~boundAttemptWindow();

  // The attempt context: ends when the watcher finds the window closed, and
  // when this goes.
  const base::Context& context() const { return context_; }
  const std::shared_ptr<const clientAttemptWindow>& window() const { return window_; }

 private:
  boundAttemptWindow(std::shared_ptr<const clientAttemptWindow> window, base::Context context,
                     std::function<void()> stop);

  std::shared_ptr<const clientAttemptWindow> window_;
  base::Context context_;
  std::function<void()> stop_;
};

struct exchangeResult {
  base::Bytes body;
  base::Bytes signature;
};

// The exchange itself (no verification): dial, prewrite check, nonce, the
// framed write through `writeGate` (called with the write function; without
// one the write runs directly), the 4 + B bytes and the end of the stream,
// and the exact decoding of the response.
base::Result<exchangeResult> exchangeWithWriteCheck(
    const Client& client, const base::Context& ctx, base::ByteView encoded, CheckFunc guard,
    const std::function<base::Duration()>& remaining, const WriteGateFunc& writeGate,
    CheckFunc writeCheck);

}  // namespace cspregistryv2
