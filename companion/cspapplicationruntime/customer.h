// The customer runtime owner and the local access session as the
// application runtime sees them.
//
// CustomerRuntimeOwner is the part of a customer runtime owner that native
// sessions and media adapters ask; CustomerRuntimeOf adapts the real owner.
// It answers for the current moment and guards its own state, so every
// operation may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "companion/cspcustomeraccess/owner.h"

namespace cspapplicationruntime {

struct CustomerRights {
  bool AgentAllowed = false;
  bool MediaFilesAllowed = false;
  std::uint64_t MaxStreamingBitrateKbps = 0;
};

class CustomerRuntimeOwner {
 public:
  virtual ~CustomerRuntimeOwner() = default;
  // The current rights, or the owner's error.
  virtual base::Result<CustomerRights> Snapshot() = 0;
  // Agent use is allowed now.
  virtual base::Error RequireAgent() = 0;
  // A child of `parent` that ends when agent use is withdrawn; its cancel
  // function blocks until the owner's watcher is gone.
  virtual base::Result<cspcustomeraccess::OwnedContext> AgentContext(
      const base::Context& parent) = 0;
};

// Running without a customer runtime owner or without a local access session
// is a choice the composition states, never an omission: a choice left unset
// (monostate) or given as a null owner or empty reader is refused.
struct NoCustomerRuntime {};
struct NoLocalAccess {};
using CustomerRuntimeChoice =
    std::variant<std::monostate, NoCustomerRuntime, std::shared_ptr<CustomerRuntimeOwner>>;
using LocalAccessChoice =
    std::variant<std::monostate, NoLocalAccess, cspcustomeraccess::LocalAccessReader>;

// The owner chosen, or null for NoCustomerRuntime; false when the choice is
// unset or null.
bool chosenCustomer(const CustomerRuntimeChoice& c, std::shared_ptr<CustomerRuntimeOwner>* out);
// The reader chosen, or empty for NoLocalAccess; false when the choice is
// unset or empty.
bool chosenLocal(const LocalAccessChoice& c, cspcustomeraccess::LocalAccessReader* out);

std::shared_ptr<CustomerRuntimeOwner> CustomerRuntimeOf(
    std::shared_ptr<cspcustomeraccess::Owner> owner);

// Local access policy answers (media "none" < "view" < "interactive").
bool LocalFilesAllowed(const cspcustomeraccess::LocalSession& s);
bool LocalClipboardAllowed(const cspcustomeraccess::LocalSession& s);
bool LocalVideoAllowed(const cspcustomeraccess::LocalSession& s, bool interactive);

}  // namespace cspapplicationruntime
