// An attachment that a controller established through an external producer
// package, with the boot generation it had when the package remembered it.
// The package keeps these while its scope is open and hands them to the
// shared Runtime when the scope closes, which retires them (cspcompanionruntime/runtime.h).
#pragma once

#include <memory>
#include <tuple>

#include "companion/attachsupervisor/attachment_context.h"

namespace cspcompanionrecords {

struct externalAttachmentOwner {
  std::shared_ptr<attachsupervisor::AttachmentContext> attachment;
  attachsupervisor::BootGeneration boot;

  // A set key: the attachment object, then the boot.
  friend bool operator<(const externalAttachmentOwner& a, const externalAttachmentOwner& b) {
    return std::tie(a.attachment, a.boot.bytes()) < std::tie(b.attachment, b.boot.bytes());
  }
};

}  // namespace cspcompanionrecords
