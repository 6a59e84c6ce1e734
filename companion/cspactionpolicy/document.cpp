// The policy document: Decode, validate and the pure decision table.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/ct.h"
#include "companion/cspactionpolicy/policy.h"

namespace cspactionpolicy {
namespace {

constexpr std::string_view kMemberNames[] = {"semantics",        "mode",        "operations",
                                             "functions",        "all_actions", "remaining_ms",
                                             "remaining_actions"};

bool knownMember(std::string_view name) {
  for (std::string_view known : kMemberNames)
    if (name == known) return true;
  return false;
}

// A value budget the byte bound reaches first: every value takes at least one
// byte, so it never refuses a document within 65,536 bytes on its own (1024
// operations and as many functions are more values than the reader's default).
constexpr std::size_t kValueBudget = kMaxDocumentBytes;

bool physical(const agentapi::Operation& op) {
  return op.Effect == "physical_input" || op.Safety == "physical" || op.Safety == "physical_arm";
}

bool strictlyAscending(const std::vector<std::string>& names) {
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}

}  // namespace

bool ValidMode(std::string_view mode) {
  return mode == kAdviseOnly || mode == kConfirmActions || mode == kSupervised ||
         mode == kFullAccess;
}

std::string_view String(Decision decision) {
  switch (decision) {
    case Decision::kDeny:
      return "deny";
    case Decision::kConfirm:
      return "confirm";
    case Decision::kAllow:
      return "allow";
  }
  return "deny";
}

bool CallBinding::Valid() const {
  if (base::crypto::IsAllZero(Channel) || base::crypto::IsAllZero(RequestDigest)) return false;
  if (RequestID.empty() || RequestID.size() > 128 || Operation.empty()) return false;
  return IdempotencyKey.empty() || (IdempotencyKey.size() >= 16 && IdempotencyKey.size() <= 128);
}

Decision Evaluate(std::string_view mode, const agentapi::Operation& op, const Facts& facts) {
  if (!ValidMode(mode)) return Decision::kDeny;
  if (op.Name.empty() || op.Capability.empty()) return Decision::kDeny;
  if (!facts.Active) return Decision::kDeny;
  const bool isPhysical = physical(op);
  const bool localConsent = op.Safety == "local_consent";
  if (mode == kAdviseOnly && isPhysical && !localConsent) return Decision::kDeny;
  bool needed = false;
  if (facts.MediaApproval) {
    needed = true;
  } else if (localConsent || mode == kFullAccess) {
    needed = false;
  } else if (mode == kConfirmActions && isPhysical) {
    needed = true;
  } else {
    needed = facts.Critical;
  }
  if (!needed) return Decision::kAllow;
  return facts.Remembered && !facts.Individual ? Decision::kAllow : Decision::kConfirm;
}

base::Error Snapshot::validate() const {
  if (Semantics != kSemantics || !ValidMode(Mode)) return ErrContinuationUnavailable;
  if (RemainingMS < 1 || RemainingMS > kMaxRemainingMS) return ErrContinuationUnavailable;
  if (RemainingActions < 1 || RemainingActions > kMaxRemainingActions)
    return ErrContinuationUnavailable;
  if (Operations.empty() || Operations.size() > kMaxOperations) return ErrContinuationUnavailable;
  if (Functions.size() > Operations.size()) return ErrContinuationUnavailable;
  base::Result<agentapi::Registry> registry = agentapi::Load();
  if (!registry) return ErrContinuationUnavailable;
  std::set<std::string_view> known;
  for (const agentapi::Operation& op : registry->Operations) known.insert(op.Name);
  for (const std::string& name : Operations)
    if (!known.contains(name)) return ErrContinuationUnavailable;
  if (!strictlyAscending(Operations) || !strictlyAscending(Functions))
    return ErrContinuationUnavailable;
  const std::set<std::string_view> listed(Operations.begin(), Operations.end());
  for (const std::string& name : Functions)
    if (!listed.contains(name)) return ErrContinuationUnavailable;
  return base::Error();
}

base::Result<Snapshot> Decode(base::ByteView payload) {
  if (payload.empty() || payload.size() > kMaxDocumentBytes)
    return base::Fail(ErrContinuationUnavailable);
  const std::string_view text = base::AsString(payload);
  // Structural pass: one object, member names unrepeated (the reader refuses
  // repeats) and exact, each value well formed, nothing after the object.
  // The typed pass below would also match names that differ in letter case.
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObjectWithin(text, kMaxDocumentBytes, kValueBudget, members))
    return base::Fail(ErrContinuationUnavailable);
  for (const auto& [name, value] : members)
    if (!knownMember(name)) return base::Fail(ErrContinuationUnavailable);
  // Strict pass over the same bytes into the record.
  Snapshot snapshot;
  if (cspwire::DecodeJSONObjectWithin(text, kMaxDocumentBytes, kValueBudget, snapshot))
    return base::Fail(ErrContinuationUnavailable);
  if (snapshot.validate()) return base::Fail(ErrContinuationUnavailable);
  return snapshot;
}

}  // namespace cspactionpolicy
