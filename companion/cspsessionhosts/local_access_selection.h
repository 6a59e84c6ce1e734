// The local person's one-shot access choice for a login, and the connection
// label a login is shown under.
//
// LocalAccessSelection is filled once by a consent prompt (console, dialog or
// the Mobile parent) and turned into a Session by the host once the prompt
// has ended: open -> selected -> finished, or open -> finished (declined or
// failed). A finished selection accepts nothing more. With a customer
// runtime reservation bound, the choice is narrowed to what the reservation
// permits when it is finished.
//
// Errors: csplocalaccess::ErrSessionPolicyUnavailable ("target-local session
// policy unavailable") for every refusal, except that the reservation's own
// errors (pendingPolicy, Constrain) are passed on unchanged.
//
// Thread-safe: the prompt's task records the choice while the host's task
// waits, then finishes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"

namespace cspsessionhosts {

class LocalAccessSelection {
 public:
  explicit LocalAccessSelection(std::string label) : label_(std::move(label)) {}
  LocalAccessSelection(std::string label, cspcustomeraccess::PendingPolicy customer)
      : label_(std::move(label)), customer_(std::move(customer)) {}
  LocalAccessSelection(const LocalAccessSelection&) = delete;
  LocalAccessSelection& operator=(const LocalAccessSelection&) = delete;

  // The label fixed at construction.
  const std::string& ConnectionLabel() const { return label_; }
  // Whether the agent option must be shown as unavailable: true with
  // ErrSessionPolicyUnavailable once selected or finished; false without a
  // reservation; otherwise the negation of what Constrain(agent, "interactive")
  // leaves of the agent (true with Constrain's error).
  base::Result<bool> AgentUnavailable() const;
  base::Error Select(bool agent, std::string_view media) {
    return SelectWithReceipt(agent, media, false);
  }
  // Records the choice once; refused when selected or finished already, or
  // when {agent, media, label} is not a valid session.
  base::Error SelectWithReceipt(bool agent, std::string_view media, bool receipt);
  // Marks the selection finished (refused when it already was). Declined: an
  // empty session. Accepted: refused without a choice; with a reservation the
  // choice narrowed by Constrain (its error passed on).
  base::Result<csplocalaccess::Session> finish(bool accepted);

 private:
  mutable std::mutex mu_;
  const std::string label_;
  bool selected_ = false;  // under mu_
  bool closed_ = false;    // under mu_
  csplocalaccess::Policy policy_;
  bool receipt_ = false;
  const std::optional<cspcustomeraccess::PendingPolicy> customer_;
};

std::shared_ptr<LocalAccessSelection> NewLocalAccessSelection(std::string label);
// A selection narrowed by the admission's pending policy, taken now; the
// pendingPolicy error as is, ErrSessionPolicyUnavailable without admission.
base::Result<std::shared_ptr<LocalAccessSelection>> newRuntimeLocalAccessSelection(
    std::string label,
    const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>& customer);
// "" for an absent selection.
std::string ConnectionLabel(const std::shared_ptr<LocalAccessSelection>& selection);

// The label of a login: ConnectionLabel over SHA-256 of
// "telvora/local-login-label", 0x00, the candidate's boot generation (16),
// the summary's attachment (32) and channel slot (32) and its generation
// (8, big-endian). Depends on the generation; a rekeyed reconnect keeps its
// earlier label instead.
base::Result<std::string> localLoginLabel(const csploginflow::OfferSummary& summary,
                                          const CooperativeCandidateOverview& candidate);

}  // namespace cspsessionhosts
