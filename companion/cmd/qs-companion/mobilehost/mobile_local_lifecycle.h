// The connection lifecycle as the Mobile product lane reports it to its
// parent's local window.
#pragma once

#include <memory>

#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace mobilehost {

// The lane's view of `lifecycle`: its local view, member for member. View()
// takes only the lifecycle's own lock, as the lane requires.
class connectionMobileLocalLifecycle final : public mobilelane::MobileLocalLifecycle {
 public:
  explicit connectionMobileLocalLifecycle(
      std::shared_ptr<commandbase::connectionLifecycle> lifecycle)
      : lifecycle_(std::move(lifecycle)) {}
  mobilelane::MobileLocalLifecycleView View() const override;

 private:
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
};

}  // namespace mobilehost
