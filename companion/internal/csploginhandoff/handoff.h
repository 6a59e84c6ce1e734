// Handoff: a one-shot holder of one value, handed from the task that made it
// to the one task that takes it.
//
// The value sits in a private cell published through one atomic pointer.
// Consume asks the holder's validation first and then takes the cell by one
// atomic exchange; Discard takes it by the same exchange and disposes of the
// value. Whoever wins the exchange owns the value, so a value is consumed or
// disposed of exactly once, never both, however Consume and Discard race.
//
//   auto h = csploginhandoff::New<Result>(validate, dispose, std::move(result));
//   if (auto [value, ok] = csploginhandoff::Consume(h, now); ok) ...  // the taker's now
//   csploginhandoff::Discard(h);                                    // the maker's cleanup
//
// A refused Consume (zero time, empty cell, no validation or a validation that
// says no) leaves the value in place for a later Discard. The callbacks run on
// the caller's task with no lock of the handoff held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/wall_time.h"

namespace csploginhandoff {

template <typename V>
class Handoff {
 public:
  using Validate = std::function<bool(const Handoff&, base::WallTime)>;
  using Dispose = std::function<void(V)>;

  Handoff(Validate validate, Dispose dispose, V value)
      : value_(new V(std::move(value))),
        validate_(std::move(validate)),
        dispose_(std::move(dispose)) {}
  ~Handoff() { delete value_.exchange(nullptr); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // True while the value has been neither consumed nor discarded.
  bool holds() const { return value_.load() != nullptr; }

 private:
  template <typename T>
  friend std::pair<std::optional<T>, bool> Consume(const std::shared_ptr<Handoff<T>>&,
                                                   base::WallTime);
  template <typename T>
  friend void Discard(const std::shared_ptr<Handoff<T>>&, const typename Handoff<T>::Dispose&);

  std::unique_ptr<V> take() { return std::unique_ptr<V>(value_.exchange(nullptr)); }

  std::atomic<V*> value_;
  const Validate validate_;
  const Dispose dispose_;
};

template <typename V>
std::shared_ptr<Handoff<V>> New(typename Handoff<V>::Validate validate,
                                typename Handoff<V>::Dispose dispose, V value) {
  return std::make_shared<Handoff<V>>(std::move(validate), std::move(dispose), std::move(value));
}

// The value and true once; no value and false otherwise.
template <typename V>
std::pair<std::optional<V>, bool> Consume(const std::shared_ptr<Handoff<V>>& h,
                                          base::WallTime now) {
  if (!h || now.IsZero() || !h->holds() || !h->validate_ || !h->validate_(*h, now))
    return {std::nullopt, false};
  std::unique_ptr<V> cell = h->take();
  if (!cell) return {std::nullopt, false};  // taken in between
  return {std::move(*cell), true};
}

// Disposes of a value still held: with `dispose` when given, else with the
// handoff's own disposal, else by dropping it.
template <typename V>
void Discard(const std::shared_ptr<Handoff<V>>& h,
             const typename Handoff<V>::Dispose& dispose = {}) {
  if (!h) return;
  std::unique_ptr<V> cell = h->take();
  if (!cell) return;
  if (dispose)
    dispose(std::move(*cell));
  else if (h->dispose_)
    h->dispose_(std::move(*cell));
}

}  // namespace csploginhandoff
