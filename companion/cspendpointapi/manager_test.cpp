#include "companion/cspendpointapi/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion/cspendpointapi/documents.h"
#include "companion/cspendpointapi/manager_testing.h"
#include "companion/cspendpointcatalog/vault_seed_testing.h"

namespace cspendpointapi {
namespace {

using namespace testing_util;
using cspendpointcatalog::kReasonRevoked;
using cspendpointcatalog::kReasonTransportRestored;
using cspendpointcatalog::kStateAvailable;
using cspendpointcatalog::kStateDetached;

// The golden document with the values no file can hold (digests of this
// vault's catalog, the random token) put in.
std::string golden(std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text = ReadTestdata(name);
  EXPECT_FALSE(text.empty()) << name;
  for (const auto& [k, v] : values) text = Replace(text, "{{" + k + "}}", v);
  return text;
}

std::string written(const linkapi::Result& r) {
  auto w = linkapi::WriteResult(r);
  EXPECT_TRUE(w) << w.error();
  return w ? *w : std::string();
}

class EndpointOperations : public ManagerTest {
 protected:
  // "mobile", "desktop" and "agent" in that order.
  void threeEndpoints() {
    publish("mobile", kStateDetached, kReasonRevoked);
    publish("desktop", kStateAvailable, kReasonTransportRestored);
    publish("agent", "degraded", "user_put_away");
  }
};

TEST_F(EndpointOperations, SnapshotShape) {
  threeEndpoints();
  linkapi::Call c = call(kOpSnapshot);
  linkapi::Result r = run(c);
  ASSERT_EQ(r.State, "completed") << code(r);
  auto s = catalog();
  issued got = snapshot();  // the next one, for its token form only
  EXPECT_EQ(got.token.size(), 43u);
  auto parsed = cspapplication::parseJSON(r.Result);
  ASSERT_TRUE(parsed);
  std::string token;
  for (const auto& m : parsed->members)
    if (m.name == "confirmation_challenge") token = m.value.text;
  EXPECT_EQ(written(r), golden("snapshot.json", {{"catalog_digest", encodeDigest(s.CatalogDigest)},
                                                 {"token", token},
                                                 {"epoch", encodeDigest(epoch())}}));
  EXPECT_TRUE(validToken(token));
  EXPECT_EQ(got.sequence, 2u);
}

TEST_F(EndpointOperations, PollShape) {
  threeEndpoints();
  linkapi::Result r = run(call(kOpPoll, R"({"after_event_sequence":2})"));
  ASSERT_EQ(r.State, "completed") << code(r);
  auto stream = manager->MobileDetachStream(binding.AttachmentID, binding.BootGeneration);
  ASSERT_TRUE(stream);
  auto page = (*stream)->Poll(2, 1, At(kT));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->Events.size(), 1u);
  auto parsed = cspapplication::parseJSON(r.Result);
  ASSERT_TRUE(parsed);
  std::string token;
  for (const auto& m : parsed->members)
    if (m.name == "confirmation_challenge") token = m.value.text;
  EXPECT_EQ(written(r),
            golden("poll.json", {{"catalog_digest", encodeDigest(catalog().CatalogDigest)},
                                 {"event_digest", encodeDigest(page->Events[0].Digest)},
                                 {"token", token},
                                 {"epoch", encodeDigest(epoch())}}));
}

TEST_F(EndpointOperations, ConfirmAndAckShapes) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  issued s = snapshot();
  linkapi::Result confirmed = run(confirmCall(s));
  ASSERT_EQ(confirmed.State, "completed") << code(confirmed);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"catalog_digest", s.digest}, {"epoch", encodeDigest(epoch())}};
  EXPECT_EQ(written(confirmed), golden("confirm.json", values));
  EXPECT_EQ(readiness->Acquired, 1);
  EXPECT_EQ(readiness->Released, 1);
  linkapi::Result acked = run(ackCall(s.sequence));
  ASSERT_EQ(acked.State, "completed") << code(acked);
  EXPECT_EQ(written(acked), golden("ack.json", values));
  EXPECT_EQ(readiness->Acquired, 2);
  EXPECT_EQ(readiness->Released, 2);
}

TEST(EndpointDocuments, WriterEscapesAndEmptyArrays) {
  snapshotResult s;
  s.Entries = {{"<a&b>", "available", "revoked"}};
  const std::string text = writeSnapshotResult(s);
  EXPECT_NE(text.find(R"("endpoint":"\u003ca\u0026b\u003e")"), std::string::npos) << text;
  pollResult p;
  EXPECT_EQ(
      writePollResult(p),
      R"({"events":[],"retained_low_watermark":0,"current_high_watermark":0,)"
      R"("current_catalog_version":0,"current_catalog_digest":"","snapshot_required":false})");
}

TEST_F(EndpointOperations, EmptyCatalogSnapshotStillCarriesAChallenge) {
  linkapi::Result r = run(call(kOpSnapshot));
  ASSERT_EQ(r.State, "completed") << code(r);
  EXPECT_NE(r.Result.find(R"("entries":[],"confirmation_challenge":")"), std::string::npos)
      << r.Result;
  EXPECT_NE(r.Result.find(R"("confirmation_sequence":1})"), std::string::npos) << r.Result;
}

TEST_F(EndpointOperations, DefaultLimitAndPageCut) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  ASSERT_FALSE(cspendpointcatalog::testing_util::SeedEvents(
      store, binding.AttachmentID, binding.BootGeneration, 199,
      [](std::uint64_t) { return static_cast<std::uint64_t>(kT); }));
  auto count = [](const linkapi::Result& r) {
    auto parsed = cspapplication::parseJSON(r.Result);
    EXPECT_TRUE(parsed);
    for (const auto& m : parsed->members)
      if (m.name == "events") return m.value.elements.size();
    return std::size_t{0};
  };
  linkapi::Result byDefault = run(call(kOpPoll, R"({"after_event_sequence":0})"));
  ASSERT_EQ(byDefault.State, "completed") << code(byDefault);
  EXPECT_EQ(count(byDefault), 64u);

  linkapi::Result most = run(call(kOpPoll, R"({"after_event_sequence":0,"limit":128})"));
  ASSERT_EQ(most.State, "completed") << code(most);
  const std::size_t kept = count(most);
  EXPECT_LT(kept, 128u);
  EXPECT_GT(kept, 64u);
  // What was kept fits the worst-case envelope, one more would not.
  auto page = (*manager->MobileDetachStream(binding.AttachmentID, binding.BootGeneration))
                  ->Poll(0, 128, At(kT));
  ASSERT_TRUE(page);
  pollResult worst;
  worst.CurrentCatalogDigest = encodeDigest(page->CurrentCatalogDigest);
  worst.ConfirmationChallenge = std::string(43, 'A');
  worst.ConfirmationEpoch = encodeDigest(epoch());
  worst.ConfirmationSequence = 2;
  worst.RetainedLowWatermark = page->RetainedLowWatermark;
  worst.CurrentHighWatermark = worst.CurrentCatalogVersion = page->CurrentHighWatermark;
  for (std::size_t i = 0; i <= kept; ++i) worst.Events.push_back(projectEvent(page->Events[i]));
  EXPECT_GT(completedSize(worst), kMaxPageEnvelope);
  worst.Events.pop_back();
  EXPECT_LE(completedSize(worst), kMaxPageEnvelope);
  // And the real envelope is no larger than the worst case.
  EXPECT_LE(written(most).size(), kMaxPageEnvelope);
}

TEST(EndpointDocuments, PageThatCannotHoldOneEvent) {
  pollResult r;
  r.Events.resize(3);
  const std::size_t one = [&] {
    pollResult single = r;
    single.Events.resize(1);
    return completedSize(single);
  }();
  EXPECT_TRUE(cutPage(r, one));
  EXPECT_EQ(r.Events.size(), 1u);
  EXPECT_FALSE(cutPage(r, one - 1));
  EXPECT_TRUE(r.Events.empty());
  pollResult none;
  EXPECT_TRUE(cutPage(none, 1));  // nothing to cut is no failure
}

TEST_F(EndpointOperations, SnapshotRequiredReservesNothing) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  // A stream long enough to prune, with its old events a day old.
  ASSERT_FALSE(cspendpointcatalog::testing_util::SeedEvents(
      store, binding.AttachmentID, binding.BootGeneration, 4999,
      [](std::uint64_t) { return static_cast<std::uint64_t>(kT); }));
  auto stream = manager->MobileDetachStream(binding.AttachmentID, binding.BootGeneration);
  ASSERT_TRUE(stream);
  ASSERT_FALSE((*stream)->PruneTrusted(At(kT + 2 * cspendpointcatalog::kDayMS)));
  issued before = snapshot();
  linkapi::Result r = run(call(kOpPoll, R"({"after_event_sequence":0})"));
  ASSERT_EQ(r.State, "completed") << code(r);
  auto s = catalog();
  auto page = (*stream)->Poll(0, 1, At(kT));
  ASSERT_TRUE(page && page->SnapshotRequired);
  EXPECT_EQ(r.Result, golden("poll_snapshot_required.json",
                             {{"low", std::to_string(page->RetainedLowWatermark)},
                              {"high", std::to_string(s.HighWatermark)},
                              {"catalog_digest", encodeDigest(s.CatalogDigest)}}));
  // No delivery is tied to it, and the next reservation follows the last one.
  auto d = service->PrepareResponseDelivery(base::Context::Background(), written(r),
                                            call(kOpPoll, R"({"after_event_sequence":0})"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(*d);
  EXPECT_EQ(snapshot().sequence, before.sequence + 1);
}

TEST_F(EndpointOperations, ChallengeUsableOnlyAfterItsDelivery) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  // Not yet delivered.
  linkapi::Call c = call(kOpSnapshot);
  linkapi::Result r = run(c);
  auto parse = [&](const linkapi::Result& res) {
    issued out;
    auto parsed = cspapplication::parseJSON(res.Result);
    for (const auto& m : parsed->members) {
      if (m.name == "confirmation_challenge") out.token = m.value.text;
      if (m.name == "confirmation_epoch") out.epoch = m.value.text;
      if (m.name == "confirmation_sequence")
        out.sequence = static_cast<std::uint64_t>(m.value.number);
      if (m.name == "catalog_version") out.version = static_cast<std::uint64_t>(m.value.number);
      if (m.name == "catalog_digest") out.digest = m.value.text;
    }
    return out;
  };
  issued pending = parse(r);
  EXPECT_EQ(code(run(confirmCall(pending))), "ENDPOINT_CONFIRMATION_REJECTED");
  // An aborted delivery leaves it unusable for good.
  issued aborted = snapshot(/*commit=*/false);
  EXPECT_EQ(code(run(confirmCall(aborted))), "ENDPOINT_CONFIRMATION_REJECTED");
  // A delivered one works.
  issued delivered = snapshot();
  linkapi::Result ok = run(confirmCall(delivered));
  EXPECT_EQ(ok.State, "completed") << code(ok);
  EXPECT_NE(ok.Result.find(R"("channel_generation":4)"), std::string::npos);
  EXPECT_NE(ok.Result.find(R"("mobile_detach_ready":true)"), std::string::npos);
}

TEST_F(EndpointOperations, ReplayAfterExpiryIsAnsweredFromTheJournal) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  issued s = snapshot();
  linkapi::Result first = run(confirmCall(s));
  ASSERT_EQ(first.State, "completed") << code(first);
  managerMs += 301000;
  serviceMs += 301000;
  linkapi::Result again = run(confirmCall(s));
  ASSERT_EQ(again.State, "completed") << code(again);
  EXPECT_EQ(again.Result, first.Result);
  // From the journal alone: no new finalisation lease was taken.
  EXPECT_EQ(readiness->Acquired, 1);
}

TEST_F(EndpointOperations, ConfirmRefusals) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  struct row {
    const char* name;
    std::function<linkapi::Call(EndpointOperations&, const issued&)> make;
    std::function<void(EndpointOperations&)> before;
    const char* code;
  };
  const std::vector<row> rows = {
      {"not the derived idempotency key",
       [](auto& t, const issued& s) {
         linkapi::Call c = t.confirmCall(s);
         c.IdempotencyKey = t.confirmKey(s.sequence + 1);
         return c;
       },
       nullptr, "IDEMPOTENCY_COLLISION"},
      {"epoch of another attachment",
       [](auto& t, const issued& s) {
         issued other = s;
         AttachmentID a{};
         a.fill(9);
         other.epoch =
             encodeDigest(cspendpointcatalog::confirmationEpoch(a, t.binding.BootGeneration));
         return t.call(kOpConfirm, t.confirmArgs(other), t.confirmKey(s.sequence), 6, "req-3");
       },
       nullptr, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"not ready", [](auto& t, const issued& s) { return t.confirmCall(s); },
       [](auto& t) { t.readiness->Ready = false; }, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"published in between", [](auto& t, const issued& s) { return t.confirmCall(s); },
       [](auto& t) { t.publish("desktop", kStateAvailable, kReasonTransportRestored); },
       "ENDPOINT_CONFIRMATION_REJECTED"},
      {"upper-case digest",
       [](auto& t, const issued& s) {
         issued upper = s;
         for (std::size_t i = 7; i < upper.digest.size(); ++i)
           upper.digest[i] =
               static_cast<char>(std::toupper(static_cast<unsigned char>(upper.digest[i])));
         return t.call(kOpConfirm, t.confirmArgs(upper), t.confirmKey(s.sequence), 6, "req-3");
       },
       nullptr, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"42-character token",
       [](auto& t, const issued& s) {
         issued shorter = s;
         shorter.token.pop_back();
         return t.call(kOpConfirm, t.confirmArgs(shorter), t.confirmKey(s.sequence), 6, "req-3");
       },
       nullptr, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"no idempotency key",
       [](auto& t, const issued& s) {
         linkapi::Call c = t.confirmCall(s);
         c.IdempotencyKey.clear();
         return c;
       },
       nullptr, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"no finalisation lease", [](auto& t, const issued& s) { return t.confirmCall(s); },
       [](auto& t) { t.readiness->LeaseRefused = true; }, "ENDPOINT_CONFIRMATION_REJECTED"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    readiness->Ready = true;
    readiness->LeaseRefused = false;
    issued s = snapshot();
    if (r.before) r.before(*this);
    linkapi::Result got = run(r.make(*this, s));
    EXPECT_EQ(code(got), r.code);
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(got.Error->Message, "Endpoint catalog operation did not complete.");
    EXPECT_EQ(got.Error->Effect, "not_executed");
    EXPECT_FALSE(got.Error->Retryable);
    EXPECT_EQ(readiness->Acquired.load(), readiness->Released.load());
    manager->CloseChannel(binding);  // a fresh channel budget for the next row
  }
}

TEST_F(EndpointOperations, NinthSnapshotOnAChannelIsBusy) {
  for (int i = 0; i < 8; ++i) snapshot();
  linkapi::Result r = run(call(kOpSnapshot));
  EXPECT_EQ(code(r), "ENDPOINT_BUSY");
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->Retryable);
  EXPECT_EQ(r.Error->Effect, "not_executed");
  // A poll on the same channel too.
  r = run(call(kOpPoll, R"({"after_event_sequence":0})"));
  EXPECT_EQ(code(r), "ENDPOINT_BUSY");
}

TEST_F(EndpointOperations, LateAcknowledgementRemovesNothing) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  issued first = snapshot();
  issued second = snapshot();
  ASSERT_EQ(run(confirmCall(second)).State, "completed");
  ASSERT_EQ(ManagerTestPeer::Challenges(*manager, binding), 2u);
  // The Manager's clock has passed the call's deadline by the time it retires.
  managerMs += 21000;
  linkapi::Result r = run(ackCall(second.sequence));
  EXPECT_EQ(code(r), "ENDPOINT_CONFIRMATION_REJECTED");
  EXPECT_EQ(ManagerTestPeer::Challenges(*manager, binding), 2u);
  EXPECT_EQ(readiness->Acquired.load(), readiness->Released.load());
  // In time it retires both (sequences 1 and 2).
  managerMs = kT;
  r = run(ackCall(second.sequence));
  EXPECT_EQ(r.State, "completed") << code(r);
  EXPECT_EQ(ManagerTestPeer::Challenges(*manager, binding), 0u);
  (void)first;
}

TEST_F(EndpointOperations, ErrorMapping) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  struct row {
    const char* name;
    std::string_view operation;
    std::string arguments;
    bool withBinding;
    const char* code;
  };
  const std::string epochText = encodeDigest(epoch());
  const std::vector<row> rows = {
      {"snapshot without binding", kOpSnapshot, "{}", false, "ENDPOINT_CONTEXT_UNAVAILABLE"},
      {"poll without binding", kOpPoll, R"({"after_event_sequence":0})", false,
       "ENDPOINT_CONTEXT_UNAVAILABLE"},
      {"confirm without binding", kOpConfirm, "{}", false, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"ack without binding", kOpAck, "{}", false, "ENDPOINT_CONFIRMATION_REJECTED"},
      {"poll cursor missing", kOpPoll, "{}", true, "ENDPOINT_CURSOR_INVALID"},
      {"poll cursor ahead", kOpPoll, R"({"after_event_sequence":99})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"poll limit 0", kOpPoll, R"({"after_event_sequence":0,"limit":0})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"poll limit 129", kOpPoll, R"({"after_event_sequence":0,"limit":129})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"poll name in another case", kOpPoll, R"({"After_Event_Sequence":0})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"poll unknown member", kOpPoll, R"({"after_event_sequence":0,"x":1})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"poll cursor 2^53", kOpPoll, R"({"after_event_sequence":9007199254740992})", true,
       "ENDPOINT_CURSOR_INVALID"},
      {"ack sequence 0", kOpAck,
       R"({"confirmation_epoch":")" + epochText + R"(","confirmation_sequence":0})", true,
       "ENDPOINT_CONFIRMATION_REJECTED"},
      {"ack never confirmed", kOpAck,
       R"({"confirmation_epoch":")" + epochText + R"(","confirmation_sequence":1})", true,
       "IDEMPOTENCY_COLLISION"},  // without the derived key
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    linkapi::Call c = call(r.operation, r.arguments, "k");
    if (!r.withBinding) {
      // Straight to the Manager: the service itself refuses a call without
      // the binding's deadline only for bound calls.
      c.ApplicationBinding.reset();
      auto got =
          manager->Intercept(base::Context::Background(), c, serviceNow(),
                             linkapi::CallDeadline{serviceNow() + std::chrono::seconds(20), true});
      EXPECT_TRUE(got.Claimed);
      EXPECT_EQ(code(got.Result), r.code);
      continue;
    }
    linkapi::Result got = run(c);
    EXPECT_EQ(code(got), r.code);
    ASSERT_TRUE(got.Error);
    EXPECT_FALSE(got.Error->Retryable);
    EXPECT_EQ(got.Error->Effect, "not_executed");
  }
  // Not one of the four: not claimed.
  auto other = manager->Intercept(base::Context::Background(), call("session_status"), serviceNow(),
                                  linkapi::CallDeadline{});
  EXPECT_FALSE(other.Claimed);
}

TEST_F(EndpointOperations, ArgumentsAreReadStrictly) {
  // A repeated member, which the reader before the Manager would already
  // refuse, is refused by the Manager's own reading too.
  publish("companion", kStateAvailable, kReasonTransportRestored);
  issued s = snapshot();
  const std::string args = confirmArgs(s);
  const std::string repeated = args.substr(0, args.size() - 1) + R"(,"confirmation_sequence":)" +
                               std::to_string(s.sequence) + "}";
  linkapi::Call c = call(kOpConfirm, repeated, confirmKey(s.sequence), 6, "req-3");
  auto got =
      manager->Intercept(base::Context::Background(), c, serviceNow(),
                         linkapi::CallDeadline{serviceNow() + std::chrono::seconds(20), true});
  ASSERT_TRUE(got.Claimed);
  EXPECT_EQ(code(got.Result), "ENDPOINT_CONFIRMATION_REJECTED");
  auto poll = manager->Intercept(
      base::Context::Background(),
      call(kOpPoll, R"({"after_event_sequence":0,"after_event_sequence":1})"), serviceNow(),
      linkapi::CallDeadline{serviceNow() + std::chrono::seconds(20), true});
  EXPECT_EQ(code(poll.Result), "ENDPOINT_CURSOR_INVALID");

  // The schema's integers read as such: 1.0 and 1e0 are 1.
  struct row {
    std::string json;
    bool ok;
  };
  for (const row& r : std::vector<row>{{R"({"after_event_sequence":1.0})", true},
                                       {R"({"after_event_sequence":1e0,"limit":2.0})", true},
                                       {R"({"after_event_sequence":-0})", true},
                                       {R"({"after_event_sequence":1.5})", false},
                                       {R"({"after_event_sequence":-1})", false},
                                       {R"({"after_event_sequence":"1"})", false},
                                       {R"([])", false}}) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(readPollArguments(r.json).has_value(), r.ok);
  }
}

TEST(EndpointDocuments, DigestForm) {
  const std::string lower = "sha256:" + std::string(64, 'a');
  auto d = decodeDigest(lower);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(encodeDigest(*d), lower);
  for (std::string bad : {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                          "SHA256:" + std::string(64, 'a'), "sha256:" + std::string(63, 'a') + "g",
                          std::string("sha256:") + std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(decodeDigest(bad)), ErrDigestRejected));
  }
}

TEST_F(EndpointOperations, DeliveryPreparation) {
  publish("companion", kStateAvailable, kReasonTransportRestored);
  // Only completed snapshots and pages with a challenge get a delivery.
  linkapi::Call c = call(kOpSnapshot);
  linkapi::Result r = run(c);
  std::string text = written(r);
  auto none = [&](const linkapi::Call& call, std::string_view response) {
    auto d = manager->PrepareResponseDelivery(base::Context::Background(), call, response);
    EXPECT_TRUE(d) << d.error();
    return d && !*d;
  };
  EXPECT_TRUE(none(call("session_status"), text));
  EXPECT_TRUE(none(call(kOpConfirm), text));
  linkapi::Call otherID = c;
  otherID.RequestID = "req-9";
  EXPECT_TRUE(none(otherID, text));
  EXPECT_TRUE(none(c, "not json"));
  linkapi::Call unbound = c;
  unbound.ApplicationBinding.reset();
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(manager->PrepareResponseDelivery(
                                   base::Context::Background(), unbound, text)),
                               ErrBindingMissing));
  auto first = manager->PrepareResponseDelivery(base::Context::Background(), c, text);
  ASSERT_TRUE(first && *first);
  // Prepared once only.
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(manager->PrepareResponseDelivery(base::Context::Background(), c, text)),
      ErrDeliveryUnavailable));
  EXPECT_FALSE((*first)->Commit());
}

TEST_F(EndpointOperations, MobileDetachViews) {
  const BootGeneration boot = binding.BootGeneration;
  BootGeneration otherBoot{};
  otherBoot.fill(7);
  auto cached = manager->CachedMobileDetachAttachments(boot);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_TRUE(cached->empty());
  AttachmentID low{}, high{};
  low.fill(0x10);
  high.fill(0xF0);
  ASSERT_TRUE(manager->MobileDetachStream(high, boot));
  ASSERT_TRUE(manager->MobileDetachStream(low, boot));
  cached = manager->CachedMobileDetachAttachments(boot);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (std::vector<AttachmentID>{low, high}));
  // Only the given boot's (the vault keeps one boot's streams at a time).
  cached = manager->CachedMobileDetachAttachments(otherBoot);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->empty());
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(manager->CachedMobileDetachAttachments(BootGeneration{})),
                       ErrRetirementInventory));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(manager->MobileDetachStream(AttachmentID{}, boot)),
                               ErrStreamAuthority));

  // Terminal mark: only on a cached stream; an unchanged state is success.
  AttachmentID uncached{};
  uncached.fill(0x33);
  EXPECT_TRUE(testkit::IsError(manager->MarkMobileDetachAttachmentTerminal(uncached, boot, At(kT)),
                               ErrTerminalStream));
  EXPECT_TRUE(
      testkit::IsError(manager->MarkMobileDetachAttachmentTerminal(low, boot, base::WallTime{}),
                       ErrTerminalTransition));
  EXPECT_FALSE(manager->MarkMobileDetachAttachmentTerminal(low, boot, At(kT)));
  auto stream = manager->MobileDetachStream(low, boot);
  ASSERT_TRUE(stream);
  auto s = (*stream)->Snapshot();
  ASSERT_TRUE(s);
  const std::uint64_t version = s->CatalogVersion;
  ASSERT_EQ(s->Entries.size(), 1u);
  EXPECT_EQ(s->Entries[0], (cspendpointcatalog::Entry{"mobile", "detached", "revoked"}));
  EXPECT_FALSE(manager->MarkMobileDetachAttachmentTerminal(low, boot, At(kT)));
  EXPECT_EQ((*stream)->Snapshot()->CatalogVersion, version);

  auto current = manager->CurrentMobileDetachCatalogAttachments(boot);
  ASSERT_TRUE(current) << current.error();
  EXPECT_TRUE(current->empty());
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(manager->CurrentMobileDetachCatalogAttachments(BootGeneration{})),
      ErrMobileDetachInventory));
}

TEST_F(EndpointOperations, HybridSessionAfterTheModelMoved) {
  // A hybrid session's model starts at the mobile endpoint; the Manager's
  // completed snapshot moves it to the companion reached directly and stays
  // completed, in the closed response shape.
  auto hybrid = NewService("hybrid");
  ASSERT_TRUE(hybrid) << hybrid.error();
  auto discovery = (*hybrid)->Discovery();
  ASSERT_TRUE(discovery) << discovery.error();
  EXPECT_NE(discovery->ContextDelta.find(R"("endpoint":"mobile")"), std::string::npos);
  linkapi::Result r = (*hybrid)->Call(base::Context::Background(), call(kOpSnapshot));
  ASSERT_EQ(r.State, "completed") << code(r);
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->StateRevision, 2u);
  EXPECT_EQ(r.Context->Endpoint, "companion");
  EXPECT_EQ(r.Context->Route, "direct");
  EXPECT_TRUE(r.Context->Cleared.empty());
  EXPECT_FALSE((*hybrid)->Registry()->ValidateCompletedResponse(kOpSnapshot, written(r)));
}

TEST(EndpointManager, NeedsAStore) {
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(New(cspvault::Store{}, nullptr)), ErrManagerConfiguration));
}

}  // namespace
}  // namespace cspendpointapi
