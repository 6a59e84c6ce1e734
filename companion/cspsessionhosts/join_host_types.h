// The Join host's configuration, per-run configuration, result, local prompt
// and callback types.
//
// A JoinConsentPrompt carries its LocalAccessSelection by reference (a shared
// handle): the person's choice is made through the very selection the host
// finishes, and a prompt copy handed to the prompt's own task keeps it alive
// when the host stops waiting.
//
// JSON of a prompt (for a parent that forwards it): members keyed by field
// name, except Card ("card", left out when absent) and Access (never
// written).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspjoinflow/time.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/csppresentation/package.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/local_consents.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspcompanionrecords {
class PostJoinOwner;
}  // namespace cspcompanionrecords

namespace attachsupervisor {
class AttachmentContext;
}  // namespace attachsupervisor
namespace base {
class Random;
}  // namespace base
namespace cspjoinruntime {
class AuthenticatedBinding;
}  // namespace cspjoinruntime

namespace cspsessionhosts {

class LocalAccessSelection;
// A maintenance continuation's join admission; declared by its own header.
class maintenanceJoinAdmission;

// None when the package does not give a card.
using joinPresentationVerifier = std::function<std::optional<csplocalaccess::PresentationCard>(
    const cspidentity::Binding& controller, const csppresentation::Package&)>;
using JoinIntentAuthenticator = std::function<base::Result<cspjoinruntime::AuthenticatedBinding>(
    const base::Context&, base::ByteView intent, cspjoinflow::Time now)>;
using JoinAgentResolver = std::function<base::Result<cspidentity::Binding>(
    const base::Context&, const cspjoinflow::OfferSummary&)>;
using CredentialGenerationResolver = std::function<base::Result<std::uint64_t>(
    const cspidentity::Binding& controller, const cspidentity::Binding& companion)>;

struct JoinConsentPrompt {
  std::optional<csplocalaccess::PresentationCard> Card;
  cspjoinflow::OfferSummary Offer;
  std::string SAS;  // 8 characters
  std::array<std::uint8_t, 32> Transcript{};
  CooperativeCandidateOverview Candidate;
  std::optional<CooperativeAdmissionPrompt> Cooperative;
  bool Reconciliation = false;
  std::shared_ptr<LocalAccessSelection> Access;  // never serialised
  int OtherConnections = 0;
};

// LocalJoinConsent (local_consents.h) answers this prompt.

// Exactly one of a non-zero CredentialGeneration and
// ResolveCredentialGeneration.
struct JoinHostConfig {
  bool requireCustomerRuntime = false;
  cspcompanionrecords::CustomerJoinVerifier verifyCustomerRuntime;  // optional
  joinPresentationVerifier verifyPresentation;                      // optional
  cspidentity::Binding Companion;
  base::SecretBytes CompanionPrivate;          // Ed25519, 64 bytes
  JoinIntentAuthenticator AuthenticateIntent;  // required
  JoinAgentResolver ResolveAgent;              // required
  bool AcceptNew = false;
  int MaximumPending = 0;  // 1 to 64
  cspopaque::ServerSetup ServerSetup;
  std::uint64_t CredentialGeneration = 0;
  CredentialGenerationResolver ResolveCredentialGeneration;
  std::function<base::Error(base::ByteView)> ValidateProductRelease;
  base::Random* Random = nullptr;                                // null: the system's secure source
  std::function<base::WallTime()> Now;                           // none: the system clock
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin;  // the relay product path only
};

struct JoinEnrollmentConfig {
  std::function<void(const csplocalaccess::PresentationNotice&)> observePresentation;  // optional
  std::optional<base::Context> Context;  // none: the background
  cspsupervisor::ConsentRequest Consent;
  LocalJoinConsent Confirm;  // required
  // Used when above 0 and at most kJoinRunLimit, else kJoinRunLimit.
  std::chrono::nanoseconds Timeout{0};
  std::function<base::WallTime()> Now;                    // optional
  std::shared_ptr<maintenanceJoinAdmission> maintenance;  // a maintenance continuation only
  std::function<void(const std::shared_ptr<attachsupervisor::AttachmentContext>&)> attachmentOwner;
};

struct JoinEnrollmentResult {
  attachsupervisor::AttachmentID AttachmentID{};
  cspidentity::PublicID AgentPublicID;
  std::string AgentDisplayName;
};

inline constexpr std::chrono::seconds kJoinRunLimit{300};

// The limit of a join run: `timeout` when 0 < timeout <= kJoinRunLimit, else
// kJoinRunLimit.
std::chrono::nanoseconds joinRunTimeout(std::chrono::nanoseconds timeout);

}  // namespace cspsessionhosts
