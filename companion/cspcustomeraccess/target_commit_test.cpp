#include "companion/cspcustomeraccess/target_commit.h"

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using testing::JSON;
using testing::kT0;
using testing::RuntimeWorld;
using namespace std::chrono_literals;

using Message = base::Result<std::tuple<std::string, base::Bytes>>;

// One reservation of either kind, through the operations both kinds share.
struct Subject {
  std::string name;
  std::function<Message(bool, std::string_view, const TimeBounds&, base::Duration, const Digest&)>
      message;
  std::function<base::Result<TargetCommitPayload>(std::string_view, const TimeBounds&)> verify;
  Digest reservationDigest{};
  Digest sessionBinding{};
};

std::string Rights(bool agent) {
  return std::string(
             R"({"max_streaming_bitrate_kbps":900,"file_transfer_allowed":true,"agent_api_allowed":)") +
         (agent ? "true" : "false") + "}";
}

// Makes both kinds of reservation in `w` (exp kT0 + 120, verified at L = kT0 + 5).
std::vector<Subject> Subjects(RuntimeWorld& w, bool agentRight = true) {
  JSON registered = w.ReservationClaims();
  registered.Set("rights", Rights(agentRight));
  auto reserved =
      TESTKIT_MUST(w.Admission()->VerifyReservation(w.Reservation(registered), w.Bounds()));
  JSON installation = w.InstallationReservationClaims();
  installation.Set("rights", Rights(agentRight));
  auto installed = TESTKIT_MUST(w.InstallationAdmission()->VerifyReservation(
      w.InstallationReservation(installation), w.Bounds()));
  return {
      {"registered",
       [reserved](bool a, std::string_view m, const TimeBounds& b, base::Duration d,
                  const Digest& n) { return reserved.TargetCommitMessage(a, m, b, d, n); },
       [reserved](std::string_view e, const TimeBounds& b) {
         return reserved.VerifyTargetCommit(e, b);
       },
       reserved.SHA256(), reserved.binding().SessionBindingSHA256},
      {"installation",
       [installed](bool a, std::string_view m, const TimeBounds& b, base::Duration d,
                   const Digest& n) { return installed.TargetCommitMessage(a, m, b, d, n); },
       [installed](std::string_view e, const TimeBounds& b) {
         return installed.VerifyTargetCommit(e, b);
       },
       installed.SHA256(), installed.proof().binding.SessionBindingSHA256},
  };
}

const Digest kNative = testing::Fill(0x7C);

TEST(TargetCommitTest, BackdateRange) {
  struct Case {
    base::Duration backdate;
    bool ok;
  } cases[] = {{-1ns, false}, {0s, true}, {59999ms, true}, {59s, true}, {60s, false}};
  RuntimeWorld w;
  auto subjects = Subjects(w);
  // A commit back-dated by almost 60 s ends within the second of L, so only
  // bounds that lie within one second leave it any time.
  w.bounds.SetMS((kT0 + 5) * 1000 + 999, (kT0 + 5) * 1000 + 999);
  for (const auto& s : subjects) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << s.name << " " << c.backdate.count());
      auto r = s.message(true, "interactive", w.Bounds(), c.backdate, kNative);
      EXPECT_EQ(r.has_value(), c.ok) << testkit::ErrorOf(r);
      if (!c.ok) {
        EXPECT_RESULT_ERROR(r, ErrProofRejected);
      }
    }
  }
}

TEST(TargetCommitTest, PayloadAndMessageLayout) {
  RuntimeWorld w;
  for (const auto& s : Subjects(w)) {
    SCOPED_TRACE(s.name);
    auto [payload, message] = ASSERT_VALUE(s.message(true, "view", w.Bounds(), 3s, kNative));
    // iat = L - 3 s = kT0 + 2, exp = iat + 60.
    EXPECT_EQ(payload, R"({"version":1,"reservation_sha256":")" +
                           base::EncodeBase64url(s.reservationDigest) +
                           R"(","session_binding_sha256":")" +
                           base::EncodeBase64url(s.sessionBinding) +
                           R"(","native_binding_sha256":")" + base::EncodeBase64url(kNative) +
                           R"(","agent_allowed":true,"media":"view","iat":)" +
                           std::to_string(kT0 + 2) + R"(,"exp":)" + std::to_string(kT0 + 62) + "}");
    ASSERT_EQ(message.size(), kTargetCommitMessageBytes);
    EXPECT_EQ(base::AsString(base::ByteView(message).first(42)), kTargetCommitLabel);
    EXPECT_EQ(message[41], 0);
  }
}

TEST(TargetCommitTest, RefusedRequests) {
  RuntimeWorld w;
  for (const auto& s : Subjects(w, /*agentRight=*/false)) {
    SCOPED_TRACE(s.name);
    EXPECT_RESULT_ERROR(s.message(false, "view", w.Bounds(), 3s, Digest{}), ErrProofRejected);
    // Constrain would narrow this to no agent use: refused, not rewritten.
    EXPECT_RESULT_ERROR(s.message(true, "view", w.Bounds(), 3s, kNative), ErrProofRejected);
    EXPECT_RESULT_ERROR(s.message(false, "none", w.Bounds(), 3s, kNative), ErrProofRejected);
    EXPECT_RESULT_ERROR(s.message(false, "view", nullptr, 3s, kNative), ErrProofRejected);
    EXPECT_TRUE(s.message(false, "view", w.Bounds(), 3s, kNative));
  }
}

TEST(TargetCommitTest, ExpiryIsClampedToTheReservation) {
  RuntimeWorld w;
  auto subjects = Subjects(w);
  // 85 s later the reservation (exp kT0 + 120) has 30 s left after L.
  w.clock->Advance(85s);
  w.bounds.Set(90, 92);
  for (const auto& s : subjects) {
    SCOPED_TRACE(s.name);
    auto [payload, message] = ASSERT_VALUE(s.message(false, "view", w.Bounds(), 3s, kNative));
    EXPECT_NE(payload.find(R"("iat":)" + std::to_string(kT0 + 87) + R"(,"exp":)" +
                           std::to_string(kT0 + 120) + "}"),
              std::string::npos)
        << payload;
  }
}

TEST(TargetCommitTest, TimeSourceAndExpiryErrors) {
  struct Case {
    const char* name;
    std::function<void(testing::MovableBounds&)> set;
    base::Error want;
  } cases[] = {
      {"U at the reservation's exp", [](auto& b) { b.Set(100, 120); }, ErrLeaseEnded},
      {"bounds fail", [](auto& b) { *b.cell = base::Fail(base::Error::Fixed("no time")); },
       ErrClockUnavailable},
      {"zero L",
       [](auto& b) { *b.cell = RegistryTimeBounds{{}, base::WallTime::FromUnixMillis(1)}; },
       ErrClockUnavailable},
      {"U before L", [](auto& b) { b.Set(7, 5); }, ErrClockUnavailable},
      {"iat before the epoch", [](auto& b) { b.SetMS(2000, 3000); }, ErrClockUnavailable},
  };
  for (const auto& c : cases) {
    RuntimeWorld w;
    for (const auto& s : Subjects(w)) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << s.name);
      c.set(w.bounds);
      EXPECT_RESULT_ERROR(s.message(false, "view", w.Bounds(), 3s, kNative), c.want);
    }
  }
}

TEST(TargetCommitTest, StaleReservation) {
  RuntimeWorld w;
  auto subjects = Subjects(w);
  w.clock->Advance(113s);
  for (const auto& s : subjects) {
    SCOPED_TRACE(s.name);
    const base::Error want = s.name == "registered" ? ErrProofRejected : ErrLeaseEnded;
    EXPECT_RESULT_ERROR(s.message(false, "view", w.Bounds(), 3s, kNative), want);
  }
}

// ---- Verification of a received commit ------------------------------------------------

struct PayloadFields {
  std::string reservation, session, native;
  std::string agent = "true";
  std::string media = "interactive";
  std::uint64_t iat = kT0 + 2, exp = kT0 + 62;
  std::string Text() const {
    return R"({"version":1,"reservation_sha256":")" + reservation +
           R"(","session_binding_sha256":")" + session + R"(","native_binding_sha256":")" + native +
           R"(","agent_allowed":)" + agent + R"(,"media":")" + media + R"(","iat":)" +
           std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) + "}";
  }
};

std::string SignedEnvelope(testkit::TrustFactory& trust, std::string_view keyName,
                           std::string_view payload) {
  auto message = TargetCommitSigningMessage(base::AsBytes(payload));
  auto signature = trust.Sign(keyName, "", message);
  return EncodeTargetCommitEnvelope(base::AsBytes(payload), trust.PublicKey(keyName), signature);
}

TEST(TargetCommitTest, VerifyAcceptsTheCompanionsOwnCommit) {
  RuntimeWorld w;
  for (const auto& s : Subjects(w)) {
    SCOPED_TRACE(s.name);
    auto [payload, message] = ASSERT_VALUE(s.message(true, "interactive", w.Bounds(), 3s, kNative));
    auto signature = w.trust.Sign("target", "", message);
    auto envelope =
        EncodeTargetCommitEnvelope(base::AsBytes(payload), w.trust.PublicKey("target"), signature);
    auto decoded = ASSERT_VALUE(s.verify(envelope, w.Bounds()));
    EXPECT_EQ(decoded.Encode(), payload);
    EXPECT_EQ(::testing::PrintToString(decoded), "customer runtime target payload [redacted]");
  }
}

TEST(TargetCommitTest, VerifyRefusals) {
  RuntimeWorld w;
  for (const auto& s : Subjects(w, /*agentRight=*/true)) {
    PayloadFields good{base::EncodeBase64url(s.reservationDigest),
                       base::EncodeBase64url(s.sessionBinding), base::EncodeBase64url(kNative)};
    auto withPayload = [&](std::function<void(PayloadFields&)> edit) {
      PayloadFields p = good;
      edit(p);
      return SignedEnvelope(w.trust, "target", p.Text());
    };
    const std::string valid = SignedEnvelope(w.trust, "target", good.Text());
    ASSERT_TRUE(s.verify(valid, w.Bounds())) << s.name;
    auto replaced = [&](std::string_view from, std::string_view to) {
      std::string e = valid;
      e.replace(e.find(from), from.size(), to);
      return e;
    };
    const std::string payloadB64 = base::EncodeBase64url(base::AsBytes(good.Text()));
    struct Case {
      const char* name;
      std::string envelope;
    } cases[] = {
        {"fifth member", replaced("}", R"(,"extra":1})")},
        {"padded payload", replaced(payloadB64 + "\"", payloadB64 + "=\"")},
        {"line break in payload",
         replaced(payloadB64, payloadB64.substr(0, 10) + "\\n" + payloadB64.substr(10))},
        {"version 2", replaced(R"({"version":1)", R"({"version":2)")},
        {"another target key", SignedEnvelope(w.trust, "someone-else", good.Text())},
        {"agent_allowed as a string", withPayload([](auto& p) { p.agent = "\"true\""; })},
        {"media none without agent", withPayload([](auto& p) {
           p.agent = "false";
           p.media = "none";
         })},
        {"unknown media", withPayload([](auto& p) { p.media = "full"; })},
        {"61 s", withPayload([](auto& p) { p.exp = p.iat + 61; })},
        {"iat after L", withPayload([](auto& p) { p.iat = kT0 + 6; })},
        {"expired at U", withPayload([](auto& p) { p.exp = kT0 + 7; })},
        {"after the reservation", withPayload([](auto& p) {
           p.iat = kT0 + 5;
           p.exp = kT0 + 121;
         })},
        {"zero native binding",
         withPayload([](auto& p) { p.native = base::EncodeBase64url(Digest{}); })},
        {"another reservation",
         withPayload([](auto& p) { p.reservation = base::EncodeBase64url(testing::Fill(9)); })},
        {"another session binding",
         withPayload([](auto& p) { p.session = base::EncodeBase64url(testing::Fill(9)); })},
        {"signature of another payload",
         replaced(payloadB64, base::EncodeBase64url(base::AsBytes(PayloadFields{
                                  good.reservation, good.session, good.native, "false", "view"}
                                                                      .Text())))},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << s.name << ": " << c.name);
      EXPECT_RESULT_ERROR(s.verify(c.envelope, w.Bounds()), ErrProofRejected);
    }
  }
}

TEST(TargetCommitTest, AgentClaimNeedsTheAgentRight) {
  RuntimeWorld w;
  for (const auto& s : Subjects(w, /*agentRight=*/false)) {
    SCOPED_TRACE(s.name);
    PayloadFields p{base::EncodeBase64url(s.reservationDigest),
                    base::EncodeBase64url(s.sessionBinding), base::EncodeBase64url(kNative)};
    EXPECT_RESULT_ERROR(s.verify(SignedEnvelope(w.trust, "target", p.Text()), w.Bounds()),
                        ErrProofRejected);
    p.agent = "false";
    EXPECT_TRUE(s.verify(SignedEnvelope(w.trust, "target", p.Text()), w.Bounds()));
  }
}

TEST(TargetCommitTest, VerifyRefusesACommitThatOutlivesTheReservation) {
  RuntimeWorld w;
  auto subjects = Subjects(w);
  // Near the reservation's exp (kT0 + 120) a commit within its 60 s can reach
  // past it: only the reservation's exp refuses it.
  w.clock->Advance(95s);
  w.bounds.Set(100, 102);
  for (const auto& s : subjects) {
    SCOPED_TRACE(s.name);
    PayloadFields p{base::EncodeBase64url(s.reservationDigest),
                    base::EncodeBase64url(s.sessionBinding), base::EncodeBase64url(kNative)};
    p.iat = kT0 + 100;
    p.exp = kT0 + 120;
    EXPECT_TRUE(s.verify(SignedEnvelope(w.trust, "target", p.Text()), w.Bounds()));
    p.exp = kT0 + 121;
    EXPECT_RESULT_ERROR(s.verify(SignedEnvelope(w.trust, "target", p.Text()), w.Bounds()),
                        ErrProofRejected);
  }
}

// ---- The installation target initialization document -----------------------------------

TEST(InstallationInitializationTest, EncodesAndReadsBack) {
  const std::string envelope =
      EncodeTargetCommitEnvelope(base::AsBytes("{}"), testing::Fill(1), testing::Fill(2));
  auto text = ASSERT_VALUE(encodeInstallationTargetInitialization(envelope, "grant.a.b"));
  EXPECT_EQ(text, R"({"version":1,"target_commit":)" + envelope +
                      R"(,"target_service_grant":"grant.a.b"})");
  auto document = ASSERT_VALUE(decodeInstallationTargetInitialization(text));
  EXPECT_EQ(document.TargetCommit.Text, envelope);
  EXPECT_EQ(document.TargetServiceGrant, "grant.a.b");
  EXPECT_EQ(::testing::PrintToString(document), "installation target initialization [redacted]");
}

TEST(InstallationInitializationTest, Bounds) {
  const std::string envelope =
      EncodeTargetCommitEnvelope(base::AsBytes("{}"), testing::Fill(1), testing::Fill(2));
  // Every control byte is written as a six-byte escape, so a grant within its
  // 8192 bytes can reach the document's 16384.
  const std::size_t fixed = std::string(R"({"version":1,"target_commit":)").size() +
                            envelope.size() + std::string(R"(,"target_service_grant":"")").size() +
                            1;
  const std::size_t target = kMaxInstallationInitializationBytes - fixed;
  std::string grant(target / 6, '\x01');
  grant += std::string(target % 6, 'a');
  ASSERT_LE(grant.size(), kMaxTargetServiceGrantBytes);
  auto exact = ASSERT_VALUE(encodeInstallationTargetInitialization(envelope, grant));
  EXPECT_EQ(exact.size(), kMaxInstallationInitializationBytes);
  EXPECT_RESULT_ERROR(encodeInstallationTargetInitialization(envelope, grant + "a"),
                      ErrProofRejected);
  EXPECT_TRUE(encodeInstallationTargetInitialization(envelope, std::string(8192, 'g')));
  EXPECT_RESULT_ERROR(encodeInstallationTargetInitialization(envelope, std::string(8193, 'g')),
                      ErrProofRejected);
  EXPECT_RESULT_ERROR(encodeInstallationTargetInitialization(envelope, ""), ErrProofRejected);
  // Not UTF-8, so not writable as a JSON string.
  EXPECT_RESULT_ERROR(encodeInstallationTargetInitialization(envelope, "grant\xff"),
                      ErrProofRejected);
  std::string fifth = envelope;
  fifth.insert(fifth.size() - 1, R"(,"extra":1)");
  EXPECT_RESULT_ERROR(encodeInstallationTargetInitialization(fifth, "grant"), ErrProofRejected);
  EXPECT_RESULT_ERROR(
      encodeInstallationTargetInitialization(
          R"({"version":1,"payload":"","target_public_key":"a","signature":"b"})", "grant"),
      ErrProofRejected);
  EXPECT_RESULT_ERROR(
      decodeInstallationTargetInitialization(R"({"version":1,"target_commit":")" +
                                             std::string("x") + R"(","target_service_grant":"g"})"),
      ErrProofRejected);
}

}  // namespace
}  // namespace cspcustomeraccess
