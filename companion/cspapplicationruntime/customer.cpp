#include "companion/cspapplicationruntime/customer.h"

namespace cspapplicationruntime {
namespace {

class ownerAdapter : public CustomerRuntimeOwner {
 public:
  explicit ownerAdapter(std::shared_ptr<cspcustomeraccess::Owner> owner)
      : owner_(std::move(owner)) {}
  base::Result<CustomerRights> Snapshot() override {
    auto snap = owner_->Snapshot();
    if (!snap) return base::Fail(snap.error());
    return CustomerRights{snap->AgentAllowed(), snap->MediaFilesAllowed(),
                          snap->MaxStreamingBitrateKbps()};
  }
  base::Error RequireAgent() override { return owner_->RequireAgent(); }
  base::Result<cspcustomeraccess::OwnedContext> AgentContext(const base::Context& parent) override {
    return owner_->AgentContext(parent);
  }

 private:
  std::shared_ptr<cspcustomeraccess::Owner> owner_;
};

}  // namespace

std::shared_ptr<CustomerRuntimeOwner> CustomerRuntimeOf(
    std::shared_ptr<cspcustomeraccess::Owner> owner) {
  if (!owner) return nullptr;
  return std::make_shared<ownerAdapter>(std::move(owner));
}

bool chosenCustomer(const CustomerRuntimeChoice& c, std::shared_ptr<CustomerRuntimeOwner>* out) {
  out->reset();
  if (std::holds_alternative<NoCustomerRuntime>(c)) return true;
  const auto* owner = std::get_if<std::shared_ptr<CustomerRuntimeOwner>>(&c);
  if (!owner || !*owner) return false;
  *out = *owner;
  return true;
}

bool chosenLocal(const LocalAccessChoice& c, cspcustomeraccess::LocalAccessReader* out) {
  *out = nullptr;
  if (std::holds_alternative<NoLocalAccess>(c)) return true;
  const auto* reader = std::get_if<cspcustomeraccess::LocalAccessReader>(&c);
  if (!reader || !*reader) return false;
  *out = *reader;
  return true;
}

bool LocalFilesAllowed(const cspcustomeraccess::LocalSession& s) {
  return s.Policy.Media == "interactive";
}
bool LocalClipboardAllowed(const cspcustomeraccess::LocalSession& s) {
  return s.Policy.Media == "interactive";
}
bool LocalVideoAllowed(const cspcustomeraccess::LocalSession& s, bool interactive) {
  if (s.Policy.Media == "interactive") return true;
  return s.Policy.Media == "view" && !interactive;
}

}  // namespace cspapplicationruntime
