// The Login application host's configuration and local prompt.
//
// A LoginConsentPrompt carries its LocalAccessSelection by reference (a
// shared handle): the person chooses through the very selection the host
// finishes. JSON of a prompt (for a parent that forwards it): members keyed by
// field name; Access is never written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspapplication/server.h"
#include "companion/cspidentity/binding.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/local_consents.h"

namespace cspcompanionrecords {
class PostJoinOwner;
}  // namespace cspcompanionrecords

namespace base {
class Random;
}  // namespace base
namespace csploginflow {
class Status2Coordinator;
}  // namespace csploginflow
namespace linkapi {
class Caller;
}  // namespace linkapi

namespace cspsessionhosts {

class LocalAccessSelection;

inline constexpr int kMaxLoginApplicationConnections = 16;

struct LoginApplicationConfig {
  bool requireCustomerRuntime = false;  // also enables lease renewal
  cspidentity::Binding Companion;
  base::SecretBytes CompanionPrivate;  // Ed25519, 64 bytes; also signs receipts
  int MaximumPending = 0;              // 1 to 64
  std::shared_ptr<linkapi::Caller> Caller;
  std::string EndpointID;                  // not empty, at most 128 bytes
  std::string ConnectionReceiptDirectory;  // empty: no receipts
  base::Random* Random = nullptr;
  std::function<base::WallTime()> Now;
  int MaximumConnections = 0;                           // 1 to 16; 0: 16
  csploginflow::Status2Coordinator* status2 = nullptr;  // optional
  bool directStatus2 = false;
  cspapplication::MediaPermitHandler mediaPermit;
  cspapplication::MediaSignalHandler mediaSignal;
  cspapplication::RegistrySetupHandler registrySetup;
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin;  // needed by the post-join runs
};

struct LoginConsentPrompt {
  csploginflow::OfferSummary Offer;
  CooperativeCandidateOverview Candidate;
  std::optional<CooperativeAdmissionPrompt> Cooperative;
  std::shared_ptr<LocalAccessSelection> Access;  // never serialised
  int OtherConnections = 0;
};

// LocalLoginConsent (local_consents.h) answers this prompt.

}  // namespace cspsessionhosts
