// The runtime's constructor and destructor. Every part the runtime holds
// alone is deleted in the file that builds it (runtimePartDelete), so the
// two need no part's definition beyond the continuation store made here.
#include "base/thread_join.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/runtime_continuations.h"

namespace cspcompanionruntime {

void runtimePartDelete::operator()(cspsessionhosts::maintenanceContinuationStore* part) const {
  delete part;
}

Runtime::Runtime()
    : continuations_(std::make_unique<cspsessionhosts::maintenanceContinuationStore>()) {}

Runtime::~Runtime() {
  if (lifecycle_.joinable()) (void)Close(kReasonLocalRuntimeStop);
  // The closer may hold the last reference itself.
  base::JoinOrDetach(closer_);
}

}  // namespace cspcompanionruntime
