// Timings of registry exchanges.
//
// A caller that wants to know where its registry exchanges spend their time
// attaches an ExchangeTimings collector to its context (WithExchangeTimings);
// every exchange run under that context, on any task, then appends one
// ExchangeTiming when it returns, up to 128 records. Without a collector an
// exchange does no timing work at all. Times come from the process's
// monotonic clock, never from a client's clocks, and are whole milliseconds
// truncated toward zero.
//
//   auto [ctx, timings] = cspregistryv2::WithExchangeTimings(parent);
//   client->execute(ctx, prepared);
//   for (const auto& t : timings->Records()) ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace cspregistryv2 {

inline constexpr std::size_t kMaxExchangeTimings = 128;

struct ExchangeTiming {
  std::string RequestOperation;  // or "unclassified" when the request does not parse
  std::int64_t StartMS = 0;      // collector creation to exchange start
  std::int64_t DurationMS = 0;
  std::int64_t DialMS = 0;
  std::int64_t WriteMS = 0;  // write gate included
  std::int64_t ReadMS = 0;   // the three reads of the response
  std::int64_t GuardMS = 0;  // the guard and the write check
  bool Succeeded = false;
};

class ExchangeTimings {
 public:
  ExchangeTimings() : started_(std::chrono::steady_clock::now()) {}
  // A copy of the records so far, in the order the exchanges finished.
  std::vector<ExchangeTiming> Records() const;

 private:
  friend class exchangeObservation;
  void append(ExchangeTiming timing);

  mutable std::mutex mu_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<ExchangeTiming> records_;  // guarded by mu_
};

// A child of `parent` carrying a new collector.
std::pair<base::Context, std::shared_ptr<ExchangeTimings>> WithExchangeTimings(
    const base::Context& parent);

// One observed exchange. Its counters are added to from the exchange's task
// and from its dial task, so each addition is atomic.
class exchangeObservation : public std::enable_shared_from_this<exchangeObservation> {
 public:
  enum class Kind { kDial, kWrite, kRead };
  using Stop = std::function<void()>;

  explicit exchangeObservation(std::shared_ptr<ExchangeTimings> owner);

  // Names the exchange by its request's operation ("unclassified" when the
  // encoded request does not parse).
  void request(base::ByteView encoded);
  // A function that, when called, adds the time since this call to `kind`.
  Stop measure(Kind kind);
  // `fn` wrapped so that every call adds its duration to the guard counter.
  // The wrapper keeps the observation alive: a late dial task may still call it.
  std::function<base::Error()> wrapGuard(std::function<base::Error()> fn);
  // Appends this exchange's record to the collector (dropped past 128).
  void finish(const base::Error& err);

 private:
  std::shared_ptr<ExchangeTimings> owner_;
  std::chrono::steady_clock::time_point started_;
  std::string operation_ = "unclassified";
  std::atomic<std::int64_t> dial_{0}, write_{0}, read_{0}, guard_{0};
};

// The observation of an exchange under `ctx`: absent without a collector.
std::shared_ptr<exchangeObservation> observeExchange(const base::Context& ctx);

}  // namespace cspregistryv2
