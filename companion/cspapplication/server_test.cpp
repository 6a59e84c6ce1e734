#include "companion/cspapplication/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/cspapplication/server_testing.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/frame.h"
#include "companion/turnaccess/turnaccess_testing.h"

namespace cspapplication {
namespace {

using testkit::ValidBindingSnapshot;

const std::string kStreamID(32, 'a');

std::string ErrorCodeOf(const base::Result<Message>& m) {
  return m ? m->ErrorCode : "<" + m.error().Message() + ">";
}

// A call hook that waits for `release` before answering.
auto BlockingCall(std::shared_ptr<base::Signal> release, std::atomic<int>* entered = nullptr) {
  return [release, entered](const base::Context&,
                            const InternalCall& call) -> base::Result<base::Bytes> {
    if (entered) ++*entered;
    release->Wait(base::Context::Background());
    return Bytes(CompletedCallDocument(call.Request.RequestID));
  };
}

TEST(ServerTest, ServesDiscoveryCatalogAndACall) {
  ServedChannel ch;
  ch.Start();
  Message discovery = ASSERT_VALUE(ch.controller().Request("d1", MethodDiscovery, Bytes("{}")));
  EXPECT_EQ(discovery.Kind, KindResponse);
  EXPECT_EQ(discovery.RequestID, "d1");
  EXPECT_EQ(base::AsString(discovery.Payload), ValidDiscoveryDocument());
  Message catalog = ASSERT_VALUE(ch.controller().Request(
      "c1", MethodCatalog, Bytes(testkit::CatalogRequestPayload("companion.core"))));
  EXPECT_EQ(base::AsString(catalog.Payload), ValidCatalogDocument());
  Message call = ASSERT_VALUE(ch.Call("k1", "echo"));
  EXPECT_EQ(call.ErrorCode, "");
  EXPECT_EQ(base::AsString(call.Payload), CompletedCallDocument("k1"));
  // The writer releases the call's effect lease once the answer is written,
  // which may be just after the controller has read it.
  WaitUntil([&] { return ch.resolver->ActiveEffects() == 0; });
  ch.server->Close();
  EXPECT_ERROR(ch.End(), ErrChannelClosedLocally);
  ch.server->Close();  // a later Close changes nothing
  EXPECT_EQ(ch.resolver->Closed(), 1);
  EXPECT_EQ(ch.ledger->Snapshot(ch.config.ChannelKey).Channels, 0);
}

TEST(ServerTest, WireErrorsOfMethodsFourToSevenCheckThePayloadFirst) {
  struct Case {
    std::uint64_t method;
    std::string payload;
    std::string want;
  };
  const std::string signal =
      R"({"action":"status","stream_id":")" + kStreamID + R"(","kind":"video"})";
  const std::string setup = R"({"action":"cancel","setup_id":")" + std::string(31, '0') + "1\"}";
  const base::Bytes permit = ASSERT_VALUE(cspwire::Marshal(turnaccess::fixture::Media().request));
  const Case cases[] = {
      {MethodMediaPermit, std::string(permit.begin(), permit.end()), "METHOD_UNAVAILABLE"},
      {MethodMediaPermit, "not a permit", "INVALID_REQUEST"},
      {MethodMediaSignal, signal, "METHOD_UNAVAILABLE"},
      {MethodMediaSignal, R"({"action":"stop"})", "INVALID_REQUEST"},
      {MethodRegistrySetup, setup, "METHOD_UNAVAILABLE"},
      {MethodRegistrySetup, R"({"action":"cancel"})", "INVALID_REQUEST"},
      {MethodRuntimeLease, R"({"lease":"abc"})", "METHOD_UNAVAILABLE"},
      {MethodRuntimeLease, R"({"lease":""})", "INVALID_REQUEST"},
      {MethodDiscovery, R"({"x":1})", "INVALID_REQUEST"},
      {MethodCatalog, R"({})", "INVALID_REQUEST"},
      {MethodCall, R"({"request_id":"w"})", "INVALID_REQUEST"},
  };
  ServedChannel ch;
  ch.config.MediaNow = [] { return turnaccess::fixture::kNow; };  // the permit request's time
  ch.Start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string id = "w" + std::to_string(n++);
    auto answer = ch.controller().Request(id, c.method, Bytes(c.payload));
    EXPECT_EQ(ErrorCodeOf(answer), c.want);
    // Answered before classification: the identifier is free again.
    EXPECT_EQ(ErrorCodeOf(ch.controller().Request(id, MethodDiscovery, Bytes("{}"))), "");
  }
  EXPECT_TRUE(ch.Serving());
}

TEST(ServerTest, MediaPermitWithoutMediaTimeIsUnavailableBeforeItsPayloadIsRead) {
  ServedChannel ch;
  ch.config.MediaNow = [] { return base::WallTime(); };
  ch.Start();
  EXPECT_EQ(ErrorCodeOf(ch.controller().Request("m", MethodMediaPermit, Bytes("garbage"))),
            "SERVICE_UNAVAILABLE");
}

TEST(ServerTest, UnknownOperationIsAFailedCallAndTheChannelGoesOn) {
  ServedChannel ch;
  ch.Start();
  Message m = ASSERT_VALUE(ch.Call("u1", "no_such_operation"));
  EXPECT_EQ(m.ErrorCode, "");
  std::string doc(base::AsString(m.Payload));
  EXPECT_NE(doc.find(R"("state":"failed")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("code":"OPERATION_UNAVAILABLE")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("effect":"not_executed")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("retryable":false)"), std::string::npos) << doc;
  EXPECT_FALSE(ValidateCallResponse(doc, "u1"));
  EXPECT_EQ(ErrorCodeOf(ch.Call("u1", "echo")), "");  // the identifier was not recorded
  EXPECT_EQ(ch.dispatcher->Calls.load(), 1);
}

TEST(ServerTest, FinishedIdentifierIsAnsweredReusedAndTheChannelGoesOn) {
  ServedChannel ch;
  ch.Start();
  ASSERT_EQ(ErrorCodeOf(ch.Call("r1", "echo")), "");
  Message again = ASSERT_VALUE(ch.controller().Request("r1", MethodDiscovery, Bytes("{}")));
  EXPECT_EQ(again.ErrorCode, "REQUEST_ID_REUSED");
  EXPECT_EQ(again.ErrorMessage, "Request identifier was already used.");
  EXPECT_EQ(ErrorCodeOf(ch.controller().Request("r2", MethodDiscovery, Bytes("{}"))), "");
  EXPECT_FALSE(ch.ledger->Snapshot(ch.config.ChannelKey).ChannelControlBusy);
}

// Each way a peer or a service ends the channel, and the failure Serve returns.
TEST(ServerTest, WaysOfEndingTheChannel) {
  struct Case {
    const char* name;
    std::function<void(ServedChannel&)> setup;  // before Start
    std::function<void(ServedChannel&)> act;    // after Start
    base::Error want;
  };
  auto release = std::make_shared<base::Signal>();
  const Case cases[] = {
      {"peer sends a response", nullptr,
       [](ServedChannel& ch) {
         ch.controller().Send(KindResponse, "x", MethodDiscovery, Bytes("{}"));
       },
       ErrPeerRoleOrEnvelope},
      {"bulk without a receiver",
       [](ServedChannel& ch) { ch.config.Bulk = std::make_shared<testkit::FakeBulkCodec>(); },
       [](ServedChannel& ch) { ch.controller().SendPlaintext(Bytes("BULK:chunk:data")); },
       ErrBulkReceiveFailed},
      {"neither envelope nor bulk", nullptr,
       [](ServedChannel& ch) { ch.controller().SendPlaintext(Bytes("noise")); },
       ErrBulkReceiveFailed},
      {"inner and outer identifiers differ", nullptr,
       [](ServedChannel& ch) {
         ch.controller().SendRequest("outer", MethodCall,
                                     Bytes(testkit::CallRequestPayload("inner", "echo")));
       },
       ErrInnerOuterRequestID},
      {"active identifier reused",
       [release](ServedChannel& ch) { ch.dispatcher->OnCall = BlockingCall(release); },
       [](ServedChannel& ch) {
         ch.controller().SendRequest("a", MethodCall,
                                     Bytes(testkit::CallRequestPayload("a", "echo")));
         ch.controller().SendRequest("a", MethodDiscovery, Bytes("{}"));
       },
       ErrActiveRequestReused},
      {"consent hash changed before admission", nullptr,
       [](ServedChannel& ch) {
         auto s = ValidBindingSnapshot();
         s.ConsentRecordHash[31] ^= 1;
         ch.resolver->SetSnapshot(s);
         ch.controller().SendRequest("h", MethodDiscovery, Bytes("{}"));
       },
       ErrBindingNotAuthoritative},
      {"consent hash changed before dispatch", nullptr,
       [](ServedChannel& ch) {
         auto s = ValidBindingSnapshot();
         s.ConsentRecordHash[31] ^= 1;
         ch.resolver->SetEffectSnapshot(s);
         ch.controller().SendRequest("h", MethodDiscovery, Bytes("{}"));
       },
       ErrBindingChangedBeforeDispatch},
      {"call service fails",
       [](ServedChannel& ch) {
         ch.dispatcher->OnCall = [](const base::Context&,
                                    const InternalCall&) -> base::Result<base::Bytes> {
           return base::Fail("call service broke");
         };
       },
       [](ServedChannel& ch) { ch.Call("f", "echo"); }, base::Error::New("call service broke")},
      {"call response of 60001 bytes",
       [](ServedChannel& ch) {
         ch.dispatcher->OnCall = [](const base::Context&,
                                    const InternalCall& c) -> base::Result<base::Bytes> {
           return Bytes(PaddedTo(CompletedCallDocument(c.Request.RequestID), 60001));
         };
       },
       [](ServedChannel& ch) { ch.Call("big", "echo"); }, ErrCallResponseInlineLimit},
      {"call response that fails its check",
       [](ServedChannel& ch) {
         ch.dispatcher->OnCall = [](const base::Context&,
                                    const InternalCall&) -> base::Result<base::Bytes> {
           return Bytes(CompletedCallDocument("someone-else"));
         };
       },
       [](ServedChannel& ch) { ch.Call("v", "echo"); }, ErrCallResponse},
      {"discovery answer that breaks its contract",
       [](ServedChannel& ch) {
         ch.dispatcher->OnDiscovery = [](const base::Context&) -> base::Result<base::Bytes> {
           return Bytes("{}");
         };
       },
       [](ServedChannel& ch) { ch.controller().SendRequest("d", MethodDiscovery, Bytes("{}")); },
       ErrServiceResponseRejected},
      {"record that does not authenticate", nullptr,
       [](ServedChannel& ch) {
         base::Bytes junk(100, 0x42);
         cspwire::WriteFrame(&ch.controller().Conn(), cspwire::KindLoginSecure, junk);
       },
       base::Error::New("login secure header, direction or sequence rejected")},
      {"peer ends its stream", nullptr, [](ServedChannel& ch) { ch.controller().CloseWrite(); },
       cspwire::ErrFrameHeaderUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedChannel ch;
    if (c.setup) c.setup(ch);
    ch.Start();
    c.act(ch);
    base::Error end = ch.End();
    EXPECT_TRUE(base::Is(end, c.want) || end.Message() == c.want.Message()) << end.Message();
    EXPECT_EQ(ch.ledger->Snapshot(ch.config.ChannelKey).Channels, 0);
  }
  release->Notify();
}

TEST(ServerTest, InlineLimitOfResponses) {
  for (std::size_t size : {60000u, 60001u}) {
    SCOPED_TRACE(size);
    ServedChannel ch;
    ch.dispatcher->OnDiscovery = [size](const base::Context&) -> base::Result<base::Bytes> {
      return Bytes(PaddedTo(ValidDiscoveryDocument(), size));
    };
    ch.dispatcher->OnCall = [](const base::Context&,
                               const InternalCall& c) -> base::Result<base::Bytes> {
      return Bytes(PaddedTo(CompletedCallDocument(c.Request.RequestID), 60000));
    };
    ch.Start();
    Message d = ASSERT_VALUE(ch.controller().Request("d", MethodDiscovery, Bytes("{}")));
    if (size == 60000) {
      EXPECT_EQ(d.Payload.size(), 60000u);
    } else {
      EXPECT_EQ(d.ErrorCode, "RESPONSE_TOO_LARGE");
      EXPECT_EQ(d.ErrorMessage, "Response exceeds the inline limit.");
    }
    Message call = ASSERT_VALUE(ch.Call("c", "echo"));  // a call of 60000 bytes is delivered
    EXPECT_EQ(call.Payload.size(), 60000u);
  }
}

TEST(ServerTest, SessionEndCompletedEndsTheChannelNormally) {
  ServedChannel ch;
  ch.Start();
  Message m = ASSERT_VALUE(ch.Call("end", "session_end"));
  EXPECT_EQ(base::AsString(m.Payload), CompletedCallDocument("end"));
  EXPECT_ERROR(ch.End(), ErrSessionEnded);
}

TEST(ServerTest, FailedSessionEndLetsTheChannelGoOnUntilThePeerCloses) {
  ServedChannel ch;
  ch.dispatcher->OnCall = [](const base::Context&,
                             const InternalCall& c) -> base::Result<base::Bytes> {
    if (c.Request.Operation != "session_end")
      return Bytes(CompletedCallDocument(c.Request.RequestID));
    auto doc =
        FailedCallPayload(c.Request.RequestID, "CALL_INVALID", "Call was rejected.", "not_executed",
                          false, base::WallTime::FromUnixMillis(1767323045000));
    if (!doc) return base::Fail(doc.error());
    return Bytes(*doc);
  };
  ch.Start();
  Message failed = ASSERT_VALUE(ch.Call("end", "session_end"));
  EXPECT_NE(base::AsString(failed.Payload).find(R"("state":"failed")"), std::string::npos);
  EXPECT_EQ(ErrorCodeOf(ch.Call("after", "echo")), "");
  ch.controller().CloseWrite();
  EXPECT_ERROR(ch.End(), cspwire::ErrFrameHeaderUnavailable);
}

TEST(ServerTest, PeerClosingWhileSessionEndRunsWaitsForItsAnswer) {
  ServedChannel ch;
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  ch.dispatcher->OnCall = BlockingCall(release, &entered);
  ch.Start();
  ASSERT_FALSE(ch.controller().SendRequest(
      "end", MethodCall, Bytes(testkit::CallRequestPayload("end", "session_end"))));
  WaitUntil([&] { return entered.load() == 1; });
  ch.controller().CloseWrite();
  release->Notify();
  Message m = ASSERT_VALUE(ch.controller().Read());
  EXPECT_EQ(base::AsString(m.Payload), CompletedCallDocument("end"));
  EXPECT_ERROR(ch.End(), ErrSessionEnded);
}

class FailingCommit final : public ResponseDeliveryCommit {
 public:
  std::atomic<int> aborts{0}, commits{0};
  void Abort() override { ++aborts; }
  base::Error Commit() override {
    ++commits;
    return base::Error::New("delivery commit failed");
  }
};

class DeliveringDispatcher final : public testkit::ScriptedDispatcher,
                                   public ResponseDeliveryPreparer {
 public:
  std::shared_ptr<FailingCommit> commit = std::make_shared<FailingCommit>();
  base::Result<std::shared_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, const InternalCall&, base::ByteView) override {
    return std::shared_ptr<ResponseDeliveryCommit>(commit);
  }
};

TEST(ServerTest, DeliveryCommitFailingAfterTheWriteEndsTheChannel) {
  auto dispatcher = std::make_shared<DeliveringDispatcher>();
  ServedChannel ch(dispatcher);
  ch.Start();
  Message m = ASSERT_VALUE(ch.Call("c", "echo"));  // the frame went out first
  EXPECT_EQ(base::AsString(m.Payload), CompletedCallDocument("c"));
  EXPECT_EQ(ch.End().Message(), "delivery commit failed");
  EXPECT_EQ(dispatcher->commit->commits.load(), 1);
  EXPECT_EQ(dispatcher->commit->aborts.load(), 1);  // a failed commit stays attached and is aborted
}

class DenyingDispatcher final : public testkit::ScriptedDispatcher, public CallPreparer {
 public:
  std::atomic<int> released{0};
  base::Result<PreparedCall> PrepareCall(const base::Context&, const InternalCall&,
                                         ReleaseFunc* onFailure) override {
    *onFailure = [this] { ++released; };
    return base::Fail("the local person said no");
  }
};

TEST(ServerTest, RefusedLocalApprovalIsActionDeniedWithoutRunningTheCall) {
  auto dispatcher = std::make_shared<DenyingDispatcher>();
  ServedChannel ch(dispatcher);
  ch.Start();
  Message m = ASSERT_VALUE(ch.Call("p", "echo"));
  std::string doc(base::AsString(m.Payload));
  EXPECT_NE(doc.find(R"("code":"ACTION_DENIED")"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Local action approval was not granted; the call was not executed."),
            std::string::npos);
  EXPECT_EQ(dispatcher->Calls.load(), 0);
  EXPECT_EQ(dispatcher->released.load(), 1);
  EXPECT_TRUE(ch.Serving());
}

TEST(ServerTest, BackpressureAtTheSeventeenthCallInFlightAcrossTwoChannels) {
  // Channel A holds 16 calls; B, on the same attachment, gets 8 more and
  // then BACKPRESSURE for its 9th (the attachment's 25th).
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  ServedChannel a, b;
  b.ledger = a.ledger;
  b.config.Ledger = a.ledger;
  b.config.ChannelKey = testkit::TestChannelKey(2);
  for (ServedChannel* ch : {&a, &b}) {
    ch->dispatcher->OnCall = BlockingCall(release, &entered);
    ch->Start();
  }
  for (int i = 0; i < 16; ++i) {
    std::string id = "a" + std::to_string(i);
    ASSERT_FALSE(
        a.controller().SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo"))));
  }
  for (int i = 0; i < 8; ++i) {
    std::string id = "b" + std::to_string(i);
    ASSERT_FALSE(
        b.controller().SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo"))));
  }
  WaitUntil([&] { return entered.load() == 24; });
  Message busy = ASSERT_VALUE(b.Call("b8", "echo"));
  EXPECT_EQ(busy.ErrorCode, "BACKPRESSURE");
  EXPECT_EQ(busy.ErrorMessage, "Channel is busy; retry later.");
  release->Notify();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(ErrorCodeOf(a.controller().Read()), "");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ErrorCodeOf(b.controller().Read()), "");
  EXPECT_TRUE(a.Serving());
  EXPECT_TRUE(b.Serving());
}

TEST(ServerTest, DrainWithNothingInFlightEndsDrained) {
  ServedChannel ch;
  ch.Start();
  ASSERT_EQ(ErrorCodeOf(ch.controller().Request("d", MethodDiscovery, Bytes("{}"))), "");
  ch.server->BeginDrain(base::WallTime::FromUnixMillis(1767323045000 + 5000));
  EXPECT_ERROR(ch.End(), ErrPredecessorDrained);
}

TEST(ServerTest, DrainWithTheZeroTimeDoesNothing) {
  ServedChannel ch;
  ch.Start();
  ch.server->BeginDrain(base::WallTime());
  EXPECT_EQ(ErrorCodeOf(ch.controller().Request("d", MethodDiscovery, Bytes("{}"))), "");
  EXPECT_TRUE(ch.Serving());
}

TEST(ServerTest, DrainFinishesInFlightCallsBeforeItEnds) {
  ServedChannel ch;
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  ch.dispatcher->OnCall = BlockingCall(release, &entered);
  ch.Start();
  ASSERT_FALSE(ch.controller().SendRequest("c", MethodCall,
                                           Bytes(testkit::CallRequestPayload("c", "echo"))));
  WaitUntil([&] { return entered.load() == 1; });
  ch.server->BeginDrain(base::WallTime::FromUnixMillis(1767323045000 + 5000));
  release->Notify();
  Message m = ASSERT_VALUE(ch.controller().Read());  // answered over the draining channel
  EXPECT_EQ(base::AsString(m.Payload), CompletedCallDocument("c"));
  EXPECT_ERROR(ch.End(), ErrPredecessorDrained);
}

// The drain deadline on a driven clock that the wall time follows. The drain
// has begun (its timer armed) before any further deadline arrives, so an
// earlier one must move a running drain's timer.
TEST(ServerTest, DrainDeadlineKeepsTheEarliest) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> deadlines;  // ms after the start, in call order
    std::int64_t fireAt;                  // ms after the start
  };
  const Case cases[] = {
      {"later D2 keeps D1", {10000, 20000}, 10000},
      {"earlier D0 replaces D1", {10000, 5000}, 5000},
      {"deadline already passed", {0}, 0},
  };
  constexpr std::int64_t kStart = 1767323045000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualContinuousClock clock;
    ServedChannel ch;
    ch.config.Clock = &clock;
    ch.config.Now = [&clock] {
      return base::WallTime::FromUnixMillis(kStart + clock.Now().Nanos() / 1000000);
    };
    auto release = std::make_shared<base::Signal>();
    std::atomic<int> entered{0};
    ch.dispatcher->OnCall = BlockingCall(release, &entered);
    ch.Start();
    ASSERT_FALSE(ch.controller().SendRequest("c", MethodCall,
                                             Bytes(testkit::CallRequestPayload("c", "echo"))));
    WaitUntil([&] { return entered.load() == 1; });
    for (std::size_t i = 0; i < c.deadlines.size(); ++i) {
      ch.server->BeginDrain(base::WallTime::FromUnixMillis(kStart + c.deadlines[i]));
      // The drain timer is the only one on this clock; one due at once may
      // have fired already.
      if (i == 0) WaitUntil([&] { return clock.Timers().PendingCount() == 1 || !ch.Serving(); });
    }
    clock.Advance(std::chrono::milliseconds(c.fireAt));
    // A timer left at a later deadline would never fire: fail, not hang.
    const bool ended = ch.served.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ch.server->Close();
    EXPECT_TRUE(ended) << "the drain did not end at its deadline";
    EXPECT_ERROR(ch.End(), ErrPredecessorDrainDeadline);
    release->Notify();
    ch.server->WaitOperations();
    // The call outlived the deadline: its answer was never written.
    EXPECT_FALSE(ch.controller().Read().has_value());
  }
}

// With 16 calls in flight the reader waits for a reservation, not in a read;
// the drain must stop that wait too, or its deadline never runs.
TEST(ServerTest, DrainDeadlineHoldsWhileTheReaderWaitsForAReservation) {
  constexpr std::int64_t kStart = 1767323045000;
  base::ManualContinuousClock clock;
  ServedChannel ch;
  ch.config.Clock = &clock;
  ch.config.Now = [&clock] {
    return base::WallTime::FromUnixMillis(kStart + clock.Now().Nanos() / 1000000);
  };
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  ch.dispatcher->OnCall = BlockingCall(release, &entered);
  ch.Start();
  for (int i = 0; i < 16; ++i) {
    std::string id = "c" + std::to_string(i);
    ASSERT_FALSE(ch.controller().SendRequest(id, MethodCall,
                                             Bytes(testkit::CallRequestPayload(id, "echo"))));
  }
  WaitUntil([&] { return entered.load() == 16; });
  ASSERT_EQ(ch.ledger->Snapshot(ch.config.ChannelKey).ChannelReservations, 17);
  ch.server->BeginDrain(base::WallTime::FromUnixMillis(kStart + 1000));
  clock.Advance(std::chrono::milliseconds(1000));
  const bool ended = ch.served.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) ch.server->Close();
  EXPECT_TRUE(ended) << "the drain did not end at its deadline";
  EXPECT_ERROR(ch.End(), ErrPredecessorDrainDeadline);
  release->Notify();
  ch.server->WaitOperations();
}

// The companion's connection refusing read deadlines, as one closed under
// the server does, while reads go on.
class refusingReadDeadline final : public cspcarrier::Conn {
 public:
  explicit refusingReadDeadline(std::shared_ptr<cspcarrier::Conn> c) : c_(std::move(c)) {}
  base::IOResult Read(base::MutableByteView b) override { return c_->Read(b); }
  base::IOResult Write(base::ByteView d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return c_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return cspcarrier::ErrConnClosed; }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<cspcarrier::Conn> c_;
};

// The supervisor begins a drain holding its own lock and the handle
// registry's, through which the server's failure handling closes the
// binding. BeginDrain must return while that lock is held, and the failure
// run once it is let go. The controller of a superseded channel is typically
// gone already: the channel's own failure then waits for the registry too.
TEST(ServerTest, BeginDrainReturnsWhileTheSupervisorHoldsTheHandleRegistry) {
  struct Case {
    const char* name;
    bool controllerGone;  // else the connection refuses the read deadline
    base::Error end;
  } cases[] = {
      {"controller gone, own failure under way", true, cspwire::ErrFrameHeaderUnavailable},
      {"read deadline refused", false, ErrDrainStopReader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedChannel ch;
    if (!c.controllerGone)
      ch.config.Connection = std::make_shared<refusingReadDeadline>(ch.pair.CompanionConn);
    std::binary_semaphore registry{1};  // the handle registry's lock
    base::Signal closing;
    ch.resolver->OnClose = [&] {
      closing.Notify();
      registry.acquire();
      registry.release();
    };
    ch.Start();
    ASSERT_EQ(ErrorCodeOf(ch.controller().Request("d", MethodDiscovery, Bytes("{}"))), "");

    registry.acquire();  // the supervisor's rekey holds it from here
    if (c.controllerGone) {
      ch.controller().Close();
      closing.Wait(base::Context::Background());  // the failure has closed the connection
    }
    auto drain = std::async(std::launch::async, [&ch] {
      ch.server->BeginDrain(base::WallTime::FromUnixMillis(1767323045000 + 5000));
    });
    // A bound only for a failing run, which would otherwise never return.
    EXPECT_EQ(drain.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "BeginDrain waited for the handle registry";
    EXPECT_EQ(ch.resolver->Closed(), 0);
    registry.release();
    drain.wait();
    EXPECT_ERROR(ch.End(), c.end);
    EXPECT_EQ(ch.resolver->Closed(), 1);
  }
}

TEST(ServerTest, WriteQueuedAfterTheEndIsRefusedAndReleased) {
  auto dispatcher = std::make_shared<DeliveringDispatcher>();
  ServedChannel ch(dispatcher);
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  dispatcher->OnCall = BlockingCall(release, &entered);
  ch.Start();
  ASSERT_FALSE(ch.controller().SendRequest("c", MethodCall,
                                           Bytes(testkit::CallRequestPayload("c", "echo"))));
  WaitUntil([&] { return entered.load() == 1; });
  ch.server->Close();
  EXPECT_ERROR(ch.End(), ErrChannelClosedLocally);
  release->Notify();
  ch.server->WaitOperations();
  // Finish found the channel gone; nothing was committed and the effect lease
  // and preparation were released.
  EXPECT_EQ(dispatcher->commit->commits.load(), 0);
  EXPECT_EQ(ch.resolver->ActiveEffects(), 0);
}

// Answers of 16 calls that are released from inside the failure handling,
// after the writer has closed and before the ledger drops the channel.
class LateAnswersDispatcher final : public testkit::ScriptedDispatcher,
                                    public ResponseDeliveryPreparer,
                                    public ChannelLifecycleObserver {
 public:
  class countingCommit final : public ResponseDeliveryCommit {
   public:
    explicit countingCommit(LateAnswersDispatcher* d) : d_(d) {}
    void Abort() override {
      if (++d_->aborts == 16) d_->allAborted.Notify();
    }
    base::Error Commit() override {
      ++d_->commits;
      return {};
    }

   private:
    LateAnswersDispatcher* d_;
  };

  std::shared_ptr<base::Signal> release = std::make_shared<base::Signal>();
  std::atomic<int> aborts{0}, commits{0};
  base::Signal allAborted;
  std::shared_ptr<ResourceLedger> ledger;
  ChannelKey key;
  std::atomic<std::int64_t> reservationsAfter{-1};

  base::Result<std::shared_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, const InternalCall&, base::ByteView) override {
    return std::shared_ptr<ResponseDeliveryCommit>(std::make_shared<countingCommit>(this));
  }
  void ChannelClosed(const BindingSnapshot&) override {
    release->Notify();
    auto [bounded, cancel] = base::WithTimeout(
        base::Context::Background(), std::chrono::seconds(30), base::SystemContinuousClock());
    allAborted.Wait(bounded);
    // The reader may take a freed reservation before it sees the end; its
    // read of the closed connection fails and gives it back.
    while (!bounded.Done() && ledger->Snapshot(key).ChannelReservations > 1)
      std::this_thread::yield();
    cancel();
    reservationsAfter = ledger->Snapshot(key).ChannelReservations;
  }
};

TEST(ServerTest, WriteQueuedWhileTheChannelEndsIsRefusedReleasedAndAborted) {
  auto dispatcher = std::make_shared<LateAnswersDispatcher>();
  ServedChannel ch(dispatcher);
  dispatcher->ledger = ch.ledger;
  dispatcher->key = ch.config.ChannelKey;
  std::atomic<int> entered{0};
  dispatcher->OnCall = BlockingCall(dispatcher->release, &entered);
  ch.Start();
  for (int i = 0; i < 16; ++i) {
    std::string id = "c" + std::to_string(i);
    ASSERT_FALSE(ch.controller().SendRequest(id, MethodCall,
                                             Bytes(testkit::CallRequestPayload(id, "echo"))));
  }
  // The reader now waits for a reservation and holds none.
  WaitUntil([&] { return entered.load() == 16; });
  ASSERT_EQ(ch.ledger->Snapshot(ch.config.ChannelKey).ChannelReservations, 17);
  ch.server->Close();
  EXPECT_ERROR(ch.End(), ErrChannelClosedLocally);
  ch.server->WaitOperations();
  EXPECT_EQ(dispatcher->aborts.load(), 16);
  EXPECT_EQ(dispatcher->commits.load(), 0);
  EXPECT_EQ(dispatcher->reservationsAfter.load(), 1);  // every answer's reservation came back
}

TEST(ServerTest, SendBulk) {
  ServedChannel ch;
  ch.config.Bulk = std::make_shared<testkit::FakeBulkCodec>();
  ch.Start();
  BulkMessage chunk;
  chunk.Kind = "chunk";
  chunk.Data = Bytes("payload");
  EXPECT_ERROR(ch.server->SendBulk(base::Context::Background(), chunk), base::Error());
  base::SecretBytes got = ASSERT_VALUE(ch.controller().ReadPlaintext());
  EXPECT_EQ(base::AsString(got.view()), "BULK:chunk:payload");

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(ch.server->SendBulk(ended, chunk), ErrBulkSenderRejected);
  BulkMessage bad;
  EXPECT_ERROR(ch.server->SendBulk(base::Context::Background(), bad), ErrBulkSenderRejected);
  ch.server->Close();
  ch.End();
  EXPECT_ERROR(ch.server->SendBulk(base::Context::Background(), chunk), ErrBulkSenderClosed);
}

class CollectingReceiver final : public BulkReceiver {
 public:
  std::vector<std::string> got;
  base::Error ReceiveBulk(const base::Context&, BulkMessage& m) override {
    got.emplace_back(base::AsString(m.Data));
    return {};
  }
};

TEST(ServerTest, InboundBulkReachesTheReceiver) {
  ServedChannel ch;
  auto receiver = std::make_shared<CollectingReceiver>();
  ch.config.Bulk = std::make_shared<testkit::FakeBulkCodec>();
  ch.config.BulkReceiver = receiver;
  ch.Start();
  ASSERT_FALSE(ch.controller().SendPlaintext(Bytes("BULK:chunk:one")));
  // Records are read in order: the answer to this request comes after the bulk.
  ASSERT_EQ(ErrorCodeOf(ch.controller().Request("d", MethodDiscovery, Bytes("{}"))), "");
  EXPECT_EQ(receiver->got, std::vector<std::string>{"one"});
}

// A call's binding effect is let go once its answer is queued, not held
// while the answer waits to be written to a peer that does not read.
TEST(ServerTest, EffectLeaseIsNotHeldAcrossTheAnswersWrite) {
  ServedChannel ch;
  auto gate = ch.Gate();
  ch.Start();
  gate->Shut();
  ASSERT_FALSE(ch.controller().SendRequest("c0", MethodCall,
                                           Bytes(testkit::CallRequestPayload("c0", "echo"))));
  ASSERT_TRUE(gate->FirstHeldWrite().has_value());  // the answer waits at the gate
  // The bound only keeps a failing run from hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ch.resolver->ActiveEffects() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(ch.resolver->ActiveEffects(), 0);
  gate->Open();
  auto answer = ch.controller().Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->RequestID, "c0");
  EXPECT_EQ(answer->ErrorCode, "");
}

// A dispatch task that writes its own answer holds the writer role: Serve
// returns only once that write and its delivery are over. (The wait below can
// only miss the fault on a slow machine, never report one that is not there.)
TEST(ServerTest, ServeReturnsOnlyOnceNoTaskIsWriting) {
  ServedChannel ch;
  auto gate = ch.Gate();
  ch.Start();
  gate->Shut();
  gate->HoldWritesPastClose();
  ASSERT_FALSE(ch.controller().SendRequest("c0", MethodCall,
                                           Bytes(testkit::CallRequestPayload("c0", "echo"))));
  ASSERT_TRUE(gate->FirstHeldWrite().has_value());
  ch.server->Close();
  EXPECT_EQ(ch.served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate->Open();
  EXPECT_TRUE(ch.End());
}

// The response queue with bulk writes: 16 answers and a control error queued
// behind a stalled writer, while bulk chunks keep coming, still fit.
TEST(ServerTest, BulkChunksNeverCrowdOutEnvelopeAnswers) {
  ServedChannel ch;
  ch.config.Bulk = std::make_shared<testkit::FakeBulkCodec>();
  auto gate = ch.Gate();
  auto release = std::make_shared<base::Signal>();
  std::atomic<int> entered{0};
  ch.dispatcher->OnCall = [release, &entered](const base::Context&,
                                              const InternalCall& c) -> base::Result<base::Bytes> {
    if (c.Request.RequestID != "c0") {
      ++entered;
      release->Wait(base::Context::Background());
    }
    return Bytes(CompletedCallDocument(c.Request.RequestID));
  };
  ch.Start();
  gate->Shut();

  BulkMessage chunk;
  chunk.Kind = "chunk";
  chunk.Data = base::Bytes(1000, 0x61);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<base::Error> bulkErrors(6);
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&, t] {
      while (!stop.load()) {
        if (base::Error err = ch.server->SendBulk(base::Context::Background(), chunk)) {
          bulkErrors[t] = err;
          return;
        }
        ++sent;
      }
    });
  ASSERT_TRUE(gate->FirstHeldWrite().has_value());  // the writer waits at the gate

  ASSERT_FALSE(ch.controller().SendRequest("c0", MethodCall,
                                           Bytes(testkit::CallRequestPayload("c0", "echo"))));
  WaitUntil([&] { return ch.ledger->Snapshot(ch.config.ChannelKey).ChannelRetained == 1; });
  ASSERT_FALSE(
      ch.controller().SendRequest("c0", MethodDiscovery, Bytes("{}")));  // REQUEST_ID_REUSED
  WaitUntil([&] { return ch.ledger->Snapshot(ch.config.ChannelKey).ChannelControlBusy; });
  for (int i = 1; i <= 15; ++i) {
    std::string id = "s" + std::to_string(i);
    ASSERT_FALSE(ch.controller().SendRequest(id, MethodCall,
                                             Bytes(testkit::CallRequestPayload(id, "echo"))));
  }
  WaitUntil([&] { return entered.load() == 15; });
  release->Notify();
  ch.server->WaitOperations();  // all 17 answers are queued (or the channel ended)
  EXPECT_TRUE(ch.Serving());

  gate->Open();
  int answers = 0, reused = 0;
  while (answers + reused < 17) {
    base::SecretBytes plain = ASSERT_VALUE(ch.controller().ReadPlaintext());
    if (base::AsString(plain.view()).starts_with("BULK:")) continue;
    Message m = ASSERT_VALUE(Decode(plain.view()));
    (m.ErrorCode == "REQUEST_ID_REUSED" ? reused : answers)++;
  }
  EXPECT_EQ(answers, 16);
  EXPECT_EQ(reused, 1);
  stop = true;
  // Keep reading bulk records until the senders are done.
  std::thread drainer([&] {
    for (;;) {
      auto plain = ch.controller().ReadPlaintext();
      if (!plain || !base::AsString(plain->view()).starts_with("BULK:")) return;
    }
  });
  for (std::thread& t : senders) t.join();
  for (const base::Error& e : bulkErrors) EXPECT_ERROR(e, base::Error());
  EXPECT_TRUE(ch.Serving());
  ch.server->Close();
  EXPECT_ERROR(ch.End(), ErrChannelClosedLocally);
  drainer.join();
}

TEST(ServerTest, ConstructionRefusals) {
  {
    ServedChannel ch;
    ch.config.Contracts = nullptr;
    EXPECT_RESULT_ERROR(NewServer(ch.config), ErrServerConfiguration);
  }
  {
    ServedChannel ch;
    auto s = ValidBindingSnapshot();
    s.GrantVersion = 9007199254740992;
    ch.resolver->SetSnapshot(s);
    EXPECT_RESULT_ERROR(NewServer(ch.config), ErrChannelHandleUnavailable);
    EXPECT_EQ(ch.resolver->Closed(), 1);
  }
  {
    ServedChannel ch;
    auto first = ASSERT_VALUE(NewServer(ch.config));
    EXPECT_RESULT_ERROR(NewServer(ch.config), ErrBoundChannelQuota);  // the key is registered
    first->Close();
  }
  {
    ServedChannel ch;
    ch.Start();
    // Answered: the first Serve is running.
    ASSERT_EQ(ErrorCodeOf(ch.controller().Request("d", MethodDiscovery, Bytes("{}"))), "");
    EXPECT_ERROR(ch.server->Serve(base::Context::Background()), ErrServerRejected);
    EXPECT_TRUE(ch.Serving());
  }
}

TEST(SameBindingSnapshotTest, ComparesTheBindingNotTheExpiry) {
  const base::WallTime t = base::WallTime::FromUnixMillis(1000);
  BindingSnapshot ref = ApplicationSnapshot(ValidBindingSnapshot());
  struct Case {
    const char* name;
    std::function<void(BindingSnapshot&)> change;
    bool same;
  };
  const Case cases[] = {
      {"identical", [](BindingSnapshot&) {}, true},
      {"other grant version", [](BindingSnapshot& s) { s.GrantVersion = 9007199254740991; }, false},
      {"consent hash last byte", [](BindingSnapshot& s) { s.ConsentRecordHash[31] ^= 1; }, false},
      {"grant hash first byte", [](BindingSnapshot& s) { s.EffectiveGrantHash[0] ^= 1; }, false},
      {"generation", [](BindingSnapshot& s) { s.ChannelGeneration++; }, false},
      {"later expiry",
       [](BindingSnapshot& s) { s.AuthorizationExpiry = base::WallTime::FromUnixMillis(5000); },
       true},
      {"expiry equal to now",
       [](BindingSnapshot& s) { s.AuthorizationExpiry = base::WallTime::FromUnixMillis(1000); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingSnapshot cur = ref;
    c.change(cur);
    EXPECT_EQ(SameBindingSnapshot(t, cur, ref), c.same);
  }
  EXPECT_FALSE(SameBindingSnapshot(base::WallTime(), ref, ref));
}

}  // namespace
}  // namespace cspapplication
