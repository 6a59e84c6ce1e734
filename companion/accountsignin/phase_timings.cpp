#include "companion/accountsignin/phase_timings.h"

#include <utility>

namespace accountsignin {
namespace {

// Private to this package: only WithPhaseTimings attaches a collector.
struct PhaseTimingsRef {
  std::shared_ptr<PhaseTimings> timings;
};
constexpr base::ContextKey<PhaseTimingsRef> kPhaseTimingsContextKey("account phase timings");

std::int64_t WholeMillis(std::int64_t ns) { return ns / 1000000; }  // truncates toward zero

}  // namespace

std::vector<PhaseTiming> PhaseTimings::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void PhaseTimings::Append(PhaseTiming record) {
  std::lock_guard lock(mu_);
  if (records_.size() < kMaxPhaseTimings) records_.push_back(std::move(record));
}

base::Context WithPhaseTimings(const base::Context& parent, std::shared_ptr<PhaseTimings> timings) {
  return base::WithValue(parent, kPhaseTimingsContextKey, PhaseTimingsRef{std::move(timings)});
}

MeasuredPhase measureAccountPhase(const base::Context& ctx, std::string_view phase) {
  MeasuredPhase out;
  const PhaseTimingsRef* ref = ctx.Value(kPhaseTimingsContextKey);
  if (ref == nullptr || ref->timings == nullptr) return out;
  out.finish.timings_ = ref->timings;
  out.finish.phase_ = std::string(phase);
  out.finish.start_ = ref->timings->Clock().Now();
  out.collector = ref->timings.get();
  return out;
}

void PhaseFinish::operator()(const base::Error* err) {
  std::shared_ptr<PhaseTimings> timings = std::move(timings_);
  timings_.reset();
  if (timings == nullptr) return;
  const base::ContinuousTime end = timings->Clock().Now();
  PhaseTiming record;
  record.Phase = std::move(phase_);
  record.StartMS = WholeMillis(base::SaturatingSub(start_.Nanos(), timings->Started().Nanos()));
  record.DurationMS = WholeMillis(base::SaturatingSub(end.Nanos(), start_.Nanos()));
  record.Succeeded = err != nullptr && err->ok();
  timings->Append(std::move(record));
}

}  // namespace accountsignin
