#include "companion/cspcompanionrecords/product_failure.h"

#include <array>
#include <memory>
#include <utility>

#include "base/context.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/cspwire/frame.h"

namespace cspcompanionrecords {
namespace {

using Sentence = std::pair<std::string_view, std::string_view>;

constexpr std::array<Sentence, 16> kStageSentences{{
    {"server", "Application preparation failed: the authenticated server could not become ready."},
    {"service", "Application preparation failed: the local service could not be constructed."},
    {"customer",
     "Application preparation failed: the verified customer session could not be initialized."},
    {"native_bind", "Application preparation failed: the native session could not be bound."},
    {"native_roots",
     "Application preparation failed: the private native workspace could not be prepared."},
    {"receipt_ready",
     "Application preparation failed: the selected connection receipt could not become ready."},
    {"relay_open", "portable Companion product Relay channel rejected"},
    {"route_publish", "portable Companion prepared route publication failed"},
    {"ticket_prepare", "portable Companion Registry rendezvous ticket preparation failed"},
    {"ticket_execute", "portable Companion Registry rendezvous ticket request failed"},
    {"join_classification", "portable Companion product Join intent rejected"},
    {"join_authentication", "portable Companion product Join authentication rejected"},
    {"enrollment_exchange",
     "Pairing was approved, but the enrollment exchange could not be completed."},
    {"post_join_ticket",
     "Post-pairing connection blocked: the Registry authorization for the Login route could not "
     "be obtained."},
    {"post_join_registration",
     "Post-pairing connection blocked: the authenticated Login endpoint could not be registered "
     "with the Relay."},
    {"post_join_waiting",
     "Post-pairing connection stopped: the prepared Login endpoint could not be paired with the "
     "controller."},
}};
constexpr std::string_view kStageDefault = "portable Companion connection preparation failed";

constexpr std::array<Sentence, 4> kPairingSentences{{
    {"stream_closed", "Pairing stopped: the connection closed before the next protocol message."},
    {"header_incomplete",
     "Pairing stopped: a protocol message header could not be completely received."},
    {"offer_rejected", "Pairing blocked: the authenticated offer could not be prepared or sent."},
    {"identity_rejected", "Pairing blocked: the controller identity could not be authenticated."},
}};
constexpr std::string_view kPairingDefault = "Pairing could not be securely completed.";

// The application layer's preparation stages, the only ones it may report.
constexpr std::array<std::string_view, 6> kPreparationStages{
    "server", "service", "customer", "native_bind", "native_roots", "receipt_ready"};

// Complete error texts of the join, login and post-join code that name a
// category; a pairing failure when `pairing`, else a stage.
struct TextCategory {
  std::string_view text;
  bool pairing;
  std::string_view word;
};
constexpr std::array<TextCategory, 12> kTextCategories{{
    {"Companion join offer transport failed", true, "offer_rejected"},
    {"Companion join Agent authentication failed", true, "identity_rejected"},
    {"Companion retry Login pairing unavailable", false, "post_join_waiting"},
    {"Companion primary Login pairing unavailable", false, "post_join_waiting"},
    {"Companion primary Login endpoint unavailable", false, "post_join_waiting"},
    {"Companion enrollment consent transport failed", false, "enrollment_exchange"},
    {"Companion enrollment receipt transport failed", false, "enrollment_exchange"},
    {"Companion enrollment response transport failed", false, "enrollment_exchange"},
    {"portable Companion primary endpoint ticket unavailable", false, "post_join_ticket"},
    {"portable Companion primary endpoint challenge unavailable", false, "post_join_ticket"},
    {"portable Companion primary endpoint registration failed", false, "post_join_registration"},
    {"portable Companion primary endpoint publication rejected", false, "post_join_registration"},
}};

template <size_t N>
const Sentence* findSentence(const std::array<Sentence, N>& table, std::string_view word) {
  for (const auto& s : table)
    if (s.first == word) return &s;
  return nullptr;
}

// The error node in err's chain that holds a T, returned as itself. A T
// inside a joined error cannot be reached as a node; it comes back as a
// fresh error holding a copy of the same detail.
template <typename T>
base::Error findTyped(const base::Error& err) {
  for (base::Error cur = err; cur; cur = cur.Cause())
    if (dynamic_cast<const T*>(cur.OwnDetail()) != nullptr) return cur;
  if (const T* detail = base::As<T>(err)) return base::Error::Typed(std::make_shared<T>(*detail));
  return base::Error();
}

}  // namespace

std::string productConnectionStageText(const ProductConnectionStageError* err) {
  const Sentence* s = err ? findSentence(kStageSentences, err->Stage) : nullptr;
  return std::string(s ? s->second : kStageDefault);
}

std::string productPairingFailureText(const ProductPairingFailure* failure) {
  const Sentence* s = failure ? findSentence(kPairingSentences, failure->Category) : nullptr;
  return std::string(s ? s->second : kPairingDefault);
}

std::string ProductConnectionStageError::Message() const {
  return productConnectionStageText(this);
}

std::string ProductPairingFailure::Message() const { return productPairingFailureText(this); }

bool knownProductConnectionStage(std::string_view stage) {
  return findSentence(kStageSentences, stage) != nullptr;
}

bool knownProductPairingCategory(std::string_view category) {
  return findSentence(kPairingSentences, category) != nullptr;
}

base::Error newProductConnectionStageError(std::string_view stage) {
  return base::Error::Typed(std::make_shared<ProductConnectionStageError>(std::string(stage)));
}

base::Error newProductPairingFailure(std::string_view category) {
  return base::Error::Typed(std::make_shared<ProductPairingFailure>(std::string(category)));
}

base::Error safeProductFailureCategory(const base::Error& cause, const base::Error& fallback) {
  if (!cause) return fallback;
  if (auto err = findTyped<cspregistryv2::TimeReferenceError>(cause)) return err;
  if (auto err = findTyped<cspconnectioninfo::ClockValidityError>(cause)) return err;
  if (const auto* auth = base::As<cspjoinruntime::AuthenticationFailure>(cause))
    return cspjoinruntime::NewAuthenticationFailure(auth->Kind);
  const std::string preparation = cspapplicationruntime::PreparationFailureStage(cause);
  for (std::string_view stage : kPreparationStages)
    if (preparation == stage) return newProductConnectionStageError(stage);
  if (const auto* stage = base::As<ProductConnectionStageError>(cause);
      stage && knownProductConnectionStage(stage->Stage))
    return newProductConnectionStageError(stage->Stage);
  if (const auto* pairing = base::As<ProductPairingFailure>(cause);
      pairing && knownProductPairingCategory(pairing->Category))
    return newProductPairingFailure(pairing->Category);
  if (base::Is(cause, cspwire::ErrFrameHeaderUnavailable))
    return newProductPairingFailure("stream_closed");
  if (base::Is(cause, cspwire::ErrFrameHeaderTruncated))
    return newProductPairingFailure("header_incomplete");
  const std::string text = cause.Message();
  for (const auto& entry : kTextCategories) {
    if (text != entry.text) continue;
    return entry.pairing ? newProductPairingFailure(entry.word)
                         : newProductConnectionStageError(entry.word);
  }
  for (const base::Error* known :
       {&base::ErrCanceled, &base::ErrDeadlineExceeded, &ErrProductInvitationExpired,
        &ErrProductUnpairedRouteClosed, &ErrPreparedReconciliationCompleted,
        &cspapplicationruntime::ErrAuthorizationExpired})
    if (base::Is(cause, *known)) return *known;
  return fallback;
}

base::Error productE2EJoinError(std::string_view label, const base::Error& cause) {
  const base::Error fallback =
      safeProductFailureCategory(base::Error::New(label), base::Error::New(label));
  return safeProductFailureCategory(cause, fallback);
}

std::function<void()> productE2EStartupTiming(std::string_view) {
  return [] {};
}

}  // namespace cspcompanionrecords
