#include "companion/cspsessionhosts/product_join_classification.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"

namespace cspsessionhosts {
namespace {

// The context's end breaks a pending read: the callback runs on the shared
// timer thread and only moves the read deadline. Withdrawn when this goes;
// a callback that already started but has not moved the deadline yet then
// leaves it alone, so the connection handed on carries no stale deadline.
class ReadBreaker {
 public:
  ReadBreaker(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
              base::ContinuousClock& clock)
      : state_(std::make_shared<State>(std::move(connection), clock)) {
    callback_ = ctx.OnEnd([state = state_] {
      std::lock_guard lock(state->mu);
      if (state->connection) (void)state->connection->SetReadDeadline(state->clock.Now());
    });
  }
  ReadBreaker(const ReadBreaker&) = delete;
  ReadBreaker& operator=(const ReadBreaker&) = delete;
  ~ReadBreaker() {
    callback_.Detach();
    std::lock_guard lock(state_->mu);
    state_->connection.reset();
  }

 private:
  struct State {
    State(std::shared_ptr<cspcarrier::Conn> c, base::ContinuousClock& k)
        : connection(std::move(c)), clock(k) {}
    std::mutex mu;  // held only while the deadline moves
    std::shared_ptr<cspcarrier::Conn> connection;
    base::ContinuousClock& clock;
  };
  std::shared_ptr<State> state_;
  base::ContextCallback callback_;
};

base::Error routeClosed(const base::Error& readError) {
  return base::Error::Hiding(
      cspcompanionrecords::ErrProductUnpairedRouteClosed.Message() + ": " + readError.Message(),
      cspcompanionrecords::ErrProductUnpairedRouteClosed);
}

}  // namespace

base::Result<ProductJoinClassification> classifyProductJoinConnectionWithTimeout(
    const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
    std::chrono::nanoseconds timeout, base::ContinuousClock& clock) {
  if (!connection) return base::Fail(ErrProductJoinUnavailable);
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (timeout <= std::chrono::nanoseconds::zero()) return base::Fail(ErrProductJoinUnavailable);

  // Cleared before the context's end is arranged to break the read: a
  // context that ends in between must not have its break undone.
  if (connection->SetReadDeadline(std::nullopt)) return base::Fail(ErrProductJoinUnavailable);
  std::optional<ReadBreaker> breaker(std::in_place, ctx, connection, clock);

  // The first byte: no deadline but the context's end.
  std::array<std::uint8_t, 1> first{};
  const base::IOResult read = connection->Read(first);
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (read.n != 1) {
    if (read.err) return base::Fail(routeClosed(read.err));
    return base::Fail(cspcompanionrecords::productE2EJoinError(
        ErrProductJoinIntentRejected.Message(), base::Error()));
  }

  const base::ContinuousTime now = clock.Now();
  base::ContinuousTime frameDeadline = now + timeout;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < frameDeadline)
    frameDeadline = *ctxDeadline;
  if (connection->SetReadDeadline(frameDeadline)) return base::Fail(ErrProductJoinUnavailable);

  prefixedConnection framed(connection, base::Bytes{first[0]});
  auto frame = cspwire::ReadExpectedFrame(&framed, cspwire::KindJoinIntent);
  // Withdrawn before the clear, so the connection handed on keeps no
  // deadline a late end callback might still set.
  breaker.reset();
  const base::Error cleared = connection->SetReadDeadline(std::nullopt);
  if (!frame || cleared) return base::Fail(ErrProductJoinIntentRejected);

  auto intent = cspwire::DecodeJoinIntent(frame->Payload);
  if (!intent || (intent->body.Mode != cspwire::kJoinModeEnroll &&
                  intent->body.Mode != cspwire::kJoinModeReconcilePrepared))
    return base::Fail(ErrProductJoinModeRejected);

  auto encoded = cspwire::EncodeFrame(cspwire::KindJoinIntent, frame->Payload);
  if (!encoded) return base::Fail(ErrProductJoinIntentRejected);
  return ProductJoinClassification{
      std::move(intent->body.Mode),
      std::make_shared<prefixedConnection>(std::move(connection), std::move(*encoded))};
}

}  // namespace cspsessionhosts
