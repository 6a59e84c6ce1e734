// Operation admission: what an operation asks to be admitted for, the lease
// that holds its admission until released, and the controller that grants
// leases (the supervisor).
#pragma once

#include <memory>

#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"

namespace attachsupervisor {

// What an operation asks to be admitted for.
struct OperationAdmissionBinding {
  attachsupervisor::AttachmentID AttachmentID;
  BootGeneration Boot;
  EndpointDependency Dependency = EndpointDependency::kCommon;
  bool Mutating = false;

  friend bool operator==(const OperationAdmissionBinding&,
                         const OperationAdmissionBinding&) = default;
};

class OperationAdmissionLease {
 public:
  virtual ~OperationAdmissionLease() = default;
  virtual OperationAdmissionBinding Binding() const = 0;
  // Idempotent; the holder releases exactly once.
  virtual void Release() = 0;
};

class OperationAdmissionController {
 public:
  virtual ~OperationAdmissionController() = default;
  virtual base::Result<std::shared_ptr<OperationAdmissionLease>> AcquireOperationAdmission(
      const OperationAdmissionBinding& binding) = 0;
};

}  // namespace attachsupervisor
