#include "companion/cspregistryv2/exchange_timings.h"

#include "companion/cspregistryv2/wire.h"

namespace cspregistryv2 {
namespace {

// Private to this package, so only it can attach a collector.
struct exchangeTimingsKey {
  std::shared_ptr<ExchangeTimings> collector;
};
const base::ContextKey<exchangeTimingsKey> kExchangeTimingsKey{"registry exchange timings"};

std::int64_t nanosSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

std::vector<ExchangeTiming> ExchangeTimings::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void ExchangeTimings::append(ExchangeTiming timing) {
  std::lock_guard lock(mu_);
  if (records_.size() < kMaxExchangeTimings) records_.push_back(std::move(timing));
}

std::pair<base::Context, std::shared_ptr<ExchangeTimings>> WithExchangeTimings(
    const base::Context& parent) {
  auto collector = std::make_shared<ExchangeTimings>();
  return {base::WithValue(parent, kExchangeTimingsKey, exchangeTimingsKey{collector}), collector};
}

exchangeObservation::exchangeObservation(std::shared_ptr<ExchangeTimings> owner)
    : owner_(std::move(owner)), started_(std::chrono::steady_clock::now()) {}

void exchangeObservation::request(base::ByteView encoded) {
  operation_ = "unclassified";
  if (auto parsed = ParseRequest(encoded)) operation_ = parsed->Operation;
}

exchangeObservation::Stop exchangeObservation::measure(Kind kind) {
  std::atomic<std::int64_t>* counter = kind == Kind::kDial    ? &dial_
                                       : kind == Kind::kWrite ? &write_
                                       : kind == Kind::kRead  ? &read_
                                                              : nullptr;
  if (!counter) return [] {};
  auto start = std::chrono::steady_clock::now();
  return [self = shared_from_this(), counter, start] { counter->fetch_add(nanosSince(start)); };
}

std::function<base::Error()> exchangeObservation::wrapGuard(std::function<base::Error()> fn) {
  return [self = shared_from_this(), fn = std::move(fn)]() -> base::Error {
    auto start = std::chrono::steady_clock::now();
    base::Error err = fn ? fn() : base::Error::New("guard missing");
    self->guard_.fetch_add(nanosSince(start));
    return err;
  };
}

void exchangeObservation::finish(const base::Error& err) {
  ExchangeTiming t;
  t.RequestOperation = operation_;
  t.StartMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(started_ - owner_->started_).count();
  t.DurationMS = nanosSince(started_) / 1000000;
  t.DialMS = dial_.load() / 1000000;
  t.WriteMS = write_.load() / 1000000;
  t.ReadMS = read_.load() / 1000000;
  t.GuardMS = guard_.load() / 1000000;
  t.Succeeded = !err;
  owner_->append(std::move(t));
}

std::shared_ptr<exchangeObservation> observeExchange(const base::Context& ctx) {
  const exchangeTimingsKey* found = ctx.Value(kExchangeTimingsKey);
  if (!found || !found->collector) return nullptr;
  return std::make_shared<exchangeObservation>(found->collector);
}

}  // namespace cspregistryv2
