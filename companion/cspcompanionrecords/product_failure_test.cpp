#include "companion/cspcompanionrecords/product_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/cspwire/frame.h"

namespace cspcompanionrecords {
namespace {

// A cause that also carries peer-written text, which must never show.
const std::string kPeerText = "peer says <script>";

base::Error peerWrap(const base::Error& err) { return base::Wrap(err, kPeerText); }

// A stage error that keeps `cause` in its chain, as a caller might build it.
base::Error stageOver(std::string_view stage, const base::Error& cause) {
  return base::Error::Typed(std::make_shared<ProductConnectionStageError>(std::string(stage)),
                            cause);
}

const base::Error kFallback = newProductConnectionStageError("relay_open");
const base::Error kTimeRef =
    cspregistryv2::newTimeReferenceError(cspregistryv2::kTimeKindFreshness);
const base::Error kClock = cspconnectioninfo::ClockValidity(true, true);

enum class Want { Same, Stage, Pairing, Auth };

struct Case {
  std::string name;
  base::Error cause;
  Want want;
  base::Error same;  // Want::Same: the very error returned
  std::string word;  // the stage or category
  std::string text;  // the result's exact message
};

std::vector<Case> cases() {
  const std::string relayText = "portable Companion product Relay channel rejected";
  const std::string closedText =
      "Pairing stopped: the connection closed before the next protocol message.";
  const std::string headerText =
      "Pairing stopped: a protocol message header could not be completely received.";
  const std::string offerText =
      "Pairing blocked: the authenticated offer could not be prepared or sent.";
  const std::string identityText =
      "Pairing blocked: the controller identity could not be authenticated.";
  const std::string waitingText =
      "Post-pairing connection stopped: the prepared Login endpoint could not be paired with the "
      "controller.";
  const std::string enrollText =
      "Pairing was approved, but the enrollment exchange could not be completed.";
  const std::string ticketText =
      "Post-pairing connection blocked: the Registry authorization for the Login route could not "
      "be obtained.";
  const std::string registrationText =
      "Post-pairing connection blocked: the authenticated Login endpoint could not be registered "
      "with the Relay.";
  const base::Error authFailure =
      cspjoinruntime::NewAuthenticationFailure(cspjoinruntime::AuthenticationReceiptWindow);
  std::vector<Case> out = {
      {"nil cause gives the fallback", base::Error(), Want::Same, kFallback, "", relayText},
      {"time reference error itself", peerWrap(kTimeRef), Want::Same, kTimeRef, "",
       kTimeRef.Message()},
      {"time reference before stage", stageOver("route_publish", peerWrap(kTimeRef)), Want::Same,
       kTimeRef, "", kTimeRef.Message()},
      {"clock validity itself", peerWrap(kClock), Want::Same, kClock, "", kClock.Message()},
      {"authentication failure anew", peerWrap(authFailure), Want::Auth, base::Error(), "",
       authFailure.Message()},
      {"preparation stage",
       cspapplicationruntime::preparationFailure(cspapplicationruntime::kStageNativeBind,
                                                 base::Error::New(kPeerText)),
       Want::Stage, base::Error(), "native_bind",
       "Application preparation failed: the native session could not be bound."},
      {"known stage wrapped", peerWrap(newProductConnectionStageError("ticket_execute")),
       Want::Stage, base::Error(), "ticket_execute",
       "portable Companion Registry rendezvous ticket request failed"},
      {"unknown stage wrapped", peerWrap(newProductConnectionStageError("bogus")), Want::Same,
       kFallback, "", relayText},
      {"known pairing wrapped", peerWrap(newProductPairingFailure("identity_rejected")),
       Want::Pairing, base::Error(), "identity_rejected", identityText},
      {"unknown pairing", newProductPairingFailure("odd"), Want::Same, kFallback, "", relayText},
      {"frame header unavailable", peerWrap(cspwire::ErrFrameHeaderUnavailable), Want::Pairing,
       base::Error(), "stream_closed", closedText},
      {"frame header truncated", peerWrap(cspwire::ErrFrameHeaderTruncated), Want::Pairing,
       base::Error(), "header_incomplete", headerText},
      {"offer text under longer text", peerWrap(cspjoinruntime::ErrJoinOfferTransport), Want::Same,
       kFallback, "", relayText},
      {"offer text with its cause shown",
       base::Wrap(base::Error::New(kPeerText), "Companion join offer transport failed"), Want::Same,
       kFallback, "", relayText},
      {"cancellation itself", peerWrap(base::ErrCanceled), Want::Same, base::ErrCanceled, "",
       "context canceled"},
      {"deadline itself", peerWrap(base::ErrDeadlineExceeded), Want::Same,
       base::ErrDeadlineExceeded, "", "context deadline exceeded"},
      {"cancellation before deadline", base::Join({base::ErrDeadlineExceeded, base::ErrCanceled}),
       Want::Same, base::ErrCanceled, "", "context canceled"},
      {"invitation expired", peerWrap(ErrProductInvitationExpired), Want::Same,
       ErrProductInvitationExpired, "", "portable Companion invitation expired before Join"},
      {"unpaired route closed", peerWrap(ErrProductUnpairedRouteClosed), Want::Same,
       ErrProductUnpairedRouteClosed, "", "portable Companion unpaired invitation route closed"},
      {"reconciliation completed", ErrPreparedReconciliationCompleted, Want::Same,
       ErrPreparedReconciliationCompleted, "",
       "prepared reconciliation completed; fresh ConnectionInfo required"},
      {"authorization expired", peerWrap(cspapplicationruntime::ErrAuthorizationExpired),
       Want::Same, cspapplicationruntime::ErrAuthorizationExpired, "",
       "Link application authorization expired"},
      {"category before cancellation", stageOver("relay_open", base::ErrCanceled), Want::Stage,
       base::Error(), "relay_open", relayText},
      {"unmatched gives the fallback", base::Error::New(kPeerText), Want::Same, kFallback, "",
       relayText},
  };
  struct Mapped {
    const char* text;
    Want want;
    const char* word;
    const std::string* sentence;
  };
  const Mapped mapped[] = {
      {"Companion join offer transport failed", Want::Pairing, "offer_rejected", &offerText},
      {"Companion join Agent authentication failed", Want::Pairing, "identity_rejected",
       &identityText},
      {"Companion retry Login pairing unavailable", Want::Stage, "post_join_waiting", &waitingText},
      {"Companion primary Login pairing unavailable", Want::Stage, "post_join_waiting",
       &waitingText},
      {"Companion primary Login endpoint unavailable", Want::Stage, "post_join_waiting",
       &waitingText},
      {"Companion enrollment consent transport failed", Want::Stage, "enrollment_exchange",
       &enrollText},
      {"Companion enrollment receipt transport failed", Want::Stage, "enrollment_exchange",
       &enrollText},
      {"Companion enrollment response transport failed", Want::Stage, "enrollment_exchange",
       &enrollText},
      {"portable Companion primary endpoint ticket unavailable", Want::Stage, "post_join_ticket",
       &ticketText},
      {"portable Companion primary endpoint challenge unavailable", Want::Stage, "post_join_ticket",
       &ticketText},
      {"portable Companion primary endpoint registration failed", Want::Stage,
       "post_join_registration", &registrationText},
      {"portable Companion primary endpoint publication rejected", Want::Stage,
       "post_join_registration", &registrationText},
  };
  for (const auto& m : mapped)
    out.push_back({std::string("text ") + m.text,
                   base::Error::Hiding(m.text, base::Error::New(kPeerText)), m.want, base::Error(),
                   m.word, *m.sentence});
  return out;
}

TEST(SafeProductFailureCategory, MapsEachCause) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const base::Error got = safeProductFailureCategory(c.cause, kFallback);
    ASSERT_TRUE(got);
    if (!c.text.empty()) {
      EXPECT_EQ(got.Message(), c.text);
    }
    EXPECT_EQ(got.Message().find(kPeerText), std::string::npos);
    switch (c.want) {
      case Want::Same:
        if (c.same) {
          EXPECT_TRUE(got.SameAs(c.same)) << got.Message();
        }
        break;
      case Want::Stage: {
        const auto* stage = dynamic_cast<const ProductConnectionStageError*>(got.OwnDetail());
        ASSERT_NE(stage, nullptr) << got.Message();
        EXPECT_EQ(stage->Stage, c.word);
        EXPECT_FALSE(got.Cause()) << "a category wraps nothing";
        break;
      }
      case Want::Pairing: {
        const auto* pairing = dynamic_cast<const ProductPairingFailure*>(got.OwnDetail());
        ASSERT_NE(pairing, nullptr) << got.Message();
        EXPECT_EQ(pairing->Category, c.word);
        EXPECT_FALSE(got.Cause()) << "a category wraps nothing";
        break;
      }
      case Want::Auth: {
        const auto* auth =
            dynamic_cast<const cspjoinruntime::AuthenticationFailure*>(got.OwnDetail());
        ASSERT_NE(auth, nullptr) << got.Message();
        EXPECT_EQ(auth->Kind, cspjoinruntime::AuthenticationReceiptWindow);
        EXPECT_FALSE(got.SameAs(c.cause));
        EXPECT_FALSE(got.Cause());
        break;
      }
    }
  }
}

TEST(SafeProductFailureCategory, KeepsWhichErrorWasFound) {
  // The time reference error wins over a clock validity error it is wrapped by.
  const base::Error clockOverTime = base::Error::Typed(
      std::make_shared<cspconnectioninfo::ClockValidityError>(false, false), kTimeRef);
  EXPECT_TRUE(safeProductFailureCategory(clockOverTime, kFallback).SameAs(kTimeRef));

  const base::Error joined = base::Join({base::Error::New("a"), kTimeRef});
  const base::Error found = safeProductFailureCategory(joined, kFallback);
  const auto* copy = base::As<cspregistryv2::TimeReferenceError>(found);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Kind(), cspregistryv2::kTimeKindFreshness);
}

TEST(SafeProductFailureCategory, NilCauseAndNilFallback) {
  const base::Error pairing = newProductPairingFailure("offer_rejected");
  EXPECT_TRUE(safeProductFailureCategory(base::Error(), pairing).SameAs(pairing));
  EXPECT_FALSE(safeProductFailureCategory(base::Error(), base::Error()));
  EXPECT_FALSE(safeProductFailureCategory(base::Error::New("unmatched"), base::Error()));
}

TEST(ProductFailureTexts, DefaultsForNilAndUnknownWords) {
  EXPECT_EQ(productConnectionStageText(nullptr),
            "portable Companion connection preparation failed");
  EXPECT_EQ(newProductConnectionStageError("Relay_open").Message(),
            "portable Companion connection preparation failed");
  EXPECT_EQ(productPairingFailureText(nullptr), "Pairing could not be securely completed.");
  EXPECT_EQ(newProductPairingFailure("").Message(), "Pairing could not be securely completed.");
}

TEST(ProductFailureTexts, EveryStageAndCategory) {
  const std::pair<const char*, const char*> stages[] = {
      {"server",
       "Application preparation failed: the authenticated server could not become ready."},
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
  };
  for (const auto& [word, text] : stages) {
    SCOPED_TRACE(word);
    // Wrapped under peer text, a known stage comes back as a fresh error of its own text.
    const base::Error got = safeProductFailureCategory(
        peerWrap(stageOver(word, base::Error::New(kPeerText))), kFallback);
    EXPECT_EQ(got.Message(), text);
    EXPECT_TRUE(knownProductConnectionStage(word));
  }
  const std::pair<const char*, const char*> categories[] = {
      {"stream_closed", "Pairing stopped: the connection closed before the next protocol message."},
      {"header_incomplete",
       "Pairing stopped: a protocol message header could not be completely received."},
      {"offer_rejected", "Pairing blocked: the authenticated offer could not be prepared or sent."},
      {"identity_rejected", "Pairing blocked: the controller identity could not be authenticated."},
  };
  for (const auto& [word, text] : categories) {
    SCOPED_TRACE(word);
    EXPECT_EQ(
        safeProductFailureCategory(peerWrap(newProductPairingFailure(word)), kFallback).Message(),
        text);
    EXPECT_TRUE(knownProductPairingCategory(word));
  }
}

TEST(ProductE2EJoinError, LabelBecomesItsCategoryOrItself) {
  const std::pair<const char*, const char*> labels[] = {
      {"portable Companion primary endpoint ticket unavailable",
       "Post-pairing connection blocked: the Registry authorization for the Login route could not "
       "be obtained."},
      {"portable Companion primary endpoint registration failed",
       "Post-pairing connection blocked: the authenticated Login endpoint could not be registered "
       "with the Relay."},
      {"portable Companion status-2 endpoint authorization unavailable", nullptr},
      {"portable Companion status-2 retry endpoint unavailable", nullptr},
      {"Companion Join authentication failed", nullptr},
      {"Companion credential generation unavailable", nullptr},
      {"Companion Join consent target rejected", nullptr},
      {"Companion Join Host unavailable", nullptr},
      {"Companion prepared reconciliation authentication failed", nullptr},
      {"portable Companion product Join intent rejected", nullptr},
      {"portable Companion product Relay ticket unavailable", nullptr},
  };
  const base::Error plainCause = base::Error::New(kPeerText);
  for (const auto& [label, text] : labels) {
    SCOPED_TRACE(label);
    const base::Error got = productE2EJoinError(label, plainCause);
    EXPECT_EQ(got.Message(), text ? text : label);
    EXPECT_FALSE(got.Cause());
    EXPECT_EQ(base::As<ProductConnectionStageError>(got) != nullptr, text != nullptr);
  }
  // A cause with a category of its own keeps it.
  EXPECT_TRUE(productE2EJoinError("Companion Join Host unavailable", peerWrap(base::ErrCanceled))
                  .SameAs(base::ErrCanceled));
  EXPECT_EQ(productE2EJoinError("Companion Join Host unavailable",
                                peerWrap(cspwire::ErrFrameHeaderTruncated))
                .Message(),
            "Pairing stopped: a protocol message header could not be completely received.");
  // No cause gives the label's own form.
  EXPECT_EQ(productE2EJoinError("Companion Join Host unavailable", base::Error()).Message(),
            "Companion Join Host unavailable");
}

TEST(ProductE2EStartupTiming, CompletionDoesNothing) {
  const auto done = productE2EStartupTiming("relay_selection");
  ASSERT_TRUE(done);
  done();
  done();
}

}  // namespace
}  // namespace cspcompanionrecords
