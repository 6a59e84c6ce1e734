// Linked into every test binary (cmake/qs.cmake): a timer callback that sits
// blocked fails the running test. Such a callback holds back every timer of
// its service, every deadline of the process for the shared one.
//
// The bound counts what the callback's own calls waited (OwnBlockedTime in
// timer_testing.h): not the time it lost the processor on a loaded machine,
// nor a wait while a machine short of memory read its own pages back in
// (413 and 1,494 ms were seen so, in callbacks that wait on nothing). It is
// set above the longest wait a short lock's preempted holder can cause, and
// far below what a callback sleeping or waiting on I/O, a peer or a lock held
// across I/O comes to.
//
// Under a sanitizer every allocation, thread start and many C library calls
// take the sanitizer's own short locks, the build runs several times slower,
// and CI loads every processor with such builds: a preempted holder's wait is
// then seen above 100 ms (108 and 130 ms, each in a callback that waits on no
// peer and no I/O). There the bound is 250 ms; the plain build keeps 50 ms.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "base/timer_testing.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr base::Duration kBound = std::chrono::milliseconds(250);
#else
constexpr base::Duration kBound = std::chrono::milliseconds(50);
#endif
// Where the kernel keeps no run-queue time, what a loaded machine adds counts
// as blocked: only a wait far longer than any scheduling delay is reported.
constexpr base::Duration kBoundWithoutRunQueue = std::chrono::milliseconds(1000);

std::string Demangled(const std::type_info* type) {
  if (type == nullptr) return "(unknown)";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type->name();
}

class TimerGuard : public testing::Environment {
 public:
  void SetUp() override {
    base::timer_testing::SetBlockedCallbackWatch(
        {kBound, [](const auto& callback) {
           const base::Duration own = base::timer_testing::OwnBlockedTime(callback);
           if (own <= kBound) return;
           if (!callback.runQueueKnown && own <= kBoundWithoutRunQueue) return;
           const auto ms = [](base::Duration d) {
             return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
           };
           ADD_FAILURE()
               << "a timer callback was blocked for " << ms(own) << " ms (bound " << ms(kBound)
               << " ms): a timer callback never waits; post such work to base::SharedWorkers()"
               << "\n  callback: " << Demangled(callback.type)
               << "\n  blocked in all: " << ms(callback.blocked)
               << " ms, of which the machine stalled for memory " << ms(callback.memoryStall)
               << " ms; waits off the processor: " << callback.voluntaryWaits
               << "; major page faults meanwhile: " << callback.majorFaults;
         }});
  }
  void TearDown() override { base::timer_testing::SetBlockedCallbackWatch({}); }
};

[[maybe_unused]] testing::Environment* const guard =
    testing::AddGlobalTestEnvironment(new TimerGuard);

}  // namespace
