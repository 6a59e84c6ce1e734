// The product run's classification of the first link frame, over socket
// pairs and over the relay stream, with a recorder of the read deadlines it
// sets.
#include "companion/cspsessionhosts/product_join_classification.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "base/io.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"

namespace cspsessionhosts {
namespace {

// The error of a result or an error, for EXPECT_ERROR.
inline base::Error Err(const base::Error& e) { return e; }
template <typename T>
base::Error Err(const base::Result<T>& r) {
  return testkit::ErrorOf(r);
}

using namespace std::chrono_literals;

// Records the read deadlines set on it; passes them on only when asked to
// (a manual clock's readings mean nothing to a real socket).
class ReadDeadlineRecorder final : public cspcarrier::Conn {
 public:
  ReadDeadlineRecorder(std::unique_ptr<cspcarrier::Conn> inner, bool forward)
      : inner_(std::move(inner)), forward_(forward) {}
  base::IOResult Read(base::MutableByteView b) override { return inner_->Read(b); }
  base::IOResult Write(base::ByteView d) override { return inner_->Write(d); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.push_back(t);
    }
    return forward_ ? inner_->SetReadDeadline(t) : base::Error();
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  std::vector<cspcarrier::Deadline> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::unique_ptr<cspcarrier::Conn> inner_;
  const bool forward_;
  std::mutex mu_;
  std::vector<cspcarrier::Deadline> deadlines_;
};

class ProductJoinClassifier : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = testkit::ConnPair();
    ASSERT_TRUE(a && b);
    mine = std::move(a);
    peer = std::move(b);
  }
  // Kind 1, the payload's length in four big-endian bytes, the payload:
  // written out here rather than by the frame writer the code uses.
  base::Bytes Frame(std::string mode = std::string(cspwire::kJoinModeEnroll)) {
    testkit::JoinAgent agent(fx.agentKey.privateKey.view(), fx.intent);
    agent.intent().Mode = std::move(mode);
    const base::Bytes intent = TESTKIT_MUST(agent.Intent());
    const auto n = static_cast<std::uint32_t>(intent.size());
    base::Bytes out(5 + intent.size());
    out[0] = 0x01;
    out[1] = std::uint8_t(n >> 24);
    out[2] = std::uint8_t(n >> 16);
    out[3] = std::uint8_t(n >> 8);
    out[4] = std::uint8_t(n);
    std::copy(intent.begin(), intent.end(), out.begin() + 5);
    return out;
  }
  void Send(base::ByteView bytes) { ASSERT_FALSE(base::WriteAll(*peer, bytes)); }
  base::Result<ProductJoinClassification> Classify(
      const base::Context& ctx = base::Context::Background(),
      base::ContinuousClock& clock = base::SystemContinuousClock()) {
    return classifyProductJoinConnectionWithTimeout(ctx, std::move(mine), 10s, clock);
  }

  testkit::JoinFixture fx;
  std::unique_ptr<cspcarrier::Conn> mine;
  std::unique_ptr<cspcarrier::Conn> peer;
};

base::Bytes B(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Reads `n` bytes with reads of at most `step` bytes.
base::Bytes ReadInSteps(cspcarrier::Conn& c, std::size_t n, std::size_t step) {
  base::Bytes out;
  while (out.size() < n) {
    base::Bytes buf(std::min(step, n - out.size()));
    auto r = c.Read(buf);
    if (r.err || r.n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
  }
  return out;
}

TEST_F(ProductJoinClassifier, ReplaysTheWholeFrameBeforeAnyLaterByte) {
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    SCOPED_TRACE(step);
    SetUp();
    const base::Bytes frame = Frame();
    base::Bytes sent = frame;
    for (std::uint8_t b : {'l', 'a', 't', 'e', 'r'}) sent.push_back(b);
    Send(sent);
    auto got = Classify();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Mode, cspwire::kJoinModeEnroll);
    // Kind 1, the four-byte length, the payload, then the stream: a large read
    // gets the prefix alone.
    EXPECT_EQ(ReadInSteps(*got->Connection, frame.size(), step), frame);
    EXPECT_EQ(ReadInSteps(*got->Connection, 5, step), B("later"));
  }
}

TEST_F(ProductJoinClassifier, ModesAreTakenExactly) {
  struct Row {
    std::string mode;
    base::Error err;
  };
  const std::vector<Row> rows = {
      {"ENROLL", {}},
      {"RECONCILE_PREPARED", {}},
      {"ENROLL ", ErrProductJoinModeRejected},
      {"enroll", ErrProductJoinModeRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    SetUp();
    Send(Frame(row.mode));
    auto got = Classify();
    if (row.err) {
      EXPECT_ERROR(Err(got), row.err);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->Mode, row.mode);
    }
  }
}

TEST_F(ProductJoinClassifier, FrameFaultsAreIntentRejections) {
  base::Bytes wrongKind = Frame();
  wrongKind[0] = 0x02;
  base::Bytes truncated = Frame();
  truncated.pop_back();
  for (const base::Bytes& bytes : {wrongKind, truncated}) {
    SetUp();
    Send(bytes);
    ASSERT_FALSE(peer->CloseWrite());
    EXPECT_ERROR(Err(Classify()), ErrProductJoinIntentRejected);
  }
}

TEST_F(ProductJoinClassifier, AnEndBeforeTheFirstByteIsTheClosedRoute) {
  ASSERT_FALSE(peer->CloseWrite());
  auto got = Classify();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), cspcompanionrecords::ErrProductUnpairedRouteClosed));
  EXPECT_EQ(got.error().Message(), "portable Companion unpaired invitation route closed: EOF");
}

TEST_F(ProductJoinClassifier, RefusesWhatItCannotRunWith) {
  EXPECT_ERROR(
      Err(classifyProductJoinConnectionWithTimeout(base::Context::Background(), nullptr, 10s)),
      ErrProductJoinUnavailable);
  std::shared_ptr<cspcarrier::Conn> conn = std::move(mine);
  EXPECT_ERROR(Err(classifyProductJoinConnectionWithTimeout(base::Context::Background(), conn, 0s)),
               ErrProductJoinUnavailable);
  EXPECT_ERROR(
      Err(classifyProductJoinConnectionWithTimeout(base::Context::Background(), conn, -1ns)),
      ErrProductJoinUnavailable);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(Err(classifyProductJoinConnectionWithTimeout(ended, conn, 10s)), base::ErrCanceled);
}

TEST_F(ProductJoinClassifier, TheContextsEarlierDeadlineBoundsTheFrame) {
  // The clock stands still, so the context's 3 s never run out under load.
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(5'000'000'000));
  auto recorder = std::make_shared<ReadDeadlineRecorder>(std::move(mine), false);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s, clock);
  Send(Frame());
  auto got = classifyProductJoinConnectionWithTimeout(ctx, recorder, 10s, clock);
  ASSERT_TRUE(got) << got.error();
  // Cleared for the first byte, the context's deadline for the frame (it
  // comes before now + 10 s), cleared again for the Join host.
  const std::vector<cspcarrier::Deadline> want = {
      std::nullopt, base::ContinuousTime::FromNanos(8'000'000'000), std::nullopt};
  EXPECT_EQ(recorder->Deadlines(), want);
  cancel();
}

TEST_F(ProductJoinClassifier, ALateFirstByteIsStillClassifiedWhileTheContextLasts) {
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(5'000'000'000));
  auto recorder = std::make_shared<ReadDeadlineRecorder>(std::move(mine), false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A minute passes before the controller's first byte: only the frame
  // after it is timed, from the moment the byte came.
  clock.Advance(60s);
  Send(Frame());
  auto got = classifyProductJoinConnectionWithTimeout(ctx, recorder, 10s, clock);
  ASSERT_TRUE(got) << got.error();
  const std::vector<cspcarrier::Deadline> want = {
      std::nullopt, base::ContinuousTime::FromNanos(75'000'000'000), std::nullopt};
  EXPECT_EQ(recorder->Deadlines(), want);
  cancel();
}

TEST_F(ProductJoinClassifier, TheContextsEndBreaksTheWaitForTheFirstByte) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting =
      std::async(std::launch::async, [&, c = std::shared_ptr<cspcarrier::Conn>(std::move(mine))] {
        return classifyProductJoinConnectionWithTimeout(ctx, c, 10s);
      });
  cancel();
  EXPECT_ERROR(Err(waiting.get()), base::ErrCanceled);
}

// A context that ends just as the classification clears the deadline for
// the first byte: the end's break must not be undone by that clear. The
// connection ends the context inside the clear and lets every end callback
// already due run before the clear goes on. A read that would then wait
// without any deadline is refused and noted instead of left hanging.
class EndsOnFirstClear final : public cspcarrier::Conn {
 public:
  EndsOnFirstClear(std::unique_ptr<cspcarrier::Conn> inner, base::CancelFunc cancel,
                   base::Context ctx)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), ctx_(std::move(ctx)) {}
  base::IOResult Read(base::MutableByteView b) override {
    // The context has ended by now: once the end callbacks registered so
    // far ran, a read without a deadline would wait forever.
    drainEndCallbacks();
    {
      std::lock_guard lock(mu_);
      if (!readDeadline_) {
        unboundedRead_ = true;
        return {0, base::Error::Fixed("read without a deadline")};
      }
    }
    return inner_->Read(b);
  }
  base::IOResult Write(base::ByteView d) override { return inner_->Write(d); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    if (!t && !ended_) {
      ended_ = true;
      cancel_();
      drainEndCallbacks();
    }
    std::lock_guard lock(mu_);
    readDeadline_ = t;
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  bool UnboundedRead() const {
    std::lock_guard lock(mu_);
    return unboundedRead_;
  }

 private:
  // End callbacks run in turn on the timer thread: once this one ran,
  // every one registered before it has.
  void drainEndCallbacks() {
    base::Signal drained;
    auto marker = ctx_.OnEnd([&drained] { drained.Notify(); });
    (void)drained.Wait(base::Context::Background());
  }

  std::unique_ptr<cspcarrier::Conn> inner_;
  base::CancelFunc cancel_;
  base::Context ctx_;
  bool ended_ = false;
  mutable std::mutex mu_;
  cspcarrier::Deadline readDeadline_;
  bool unboundedRead_ = false;
};

TEST_F(ProductJoinClassifier, AContextEndingAsTheWaitBeginsStillBreaksIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto conn = std::make_shared<EndsOnFirstClear>(std::move(mine), cancel, ctx);
  EXPECT_ERROR(Err(classifyProductJoinConnectionWithTimeout(ctx, conn, 10s)), base::ErrCanceled);
  EXPECT_FALSE(conn->UnboundedRead());
}

// The relay stream beneath: its frames carry the link frame, and the
// read-ahead the Join host starts before a prompt reaches it through the
// classified connection.
TEST_F(ProductJoinClassifier, OverTheRelayStreamTheReadAheadIsForwarded) {
  auto reader = std::make_unique<cspcarrier::BufferedReader>(*mine, csprelay::kCarrierReaderSize);
  std::shared_ptr<csprelay::Stream> stream =
      csprelay::newStream(std::move(mine), std::move(reader));
  const base::Bytes frame = Frame();
  auto relayFrame = [](base::ByteView payload) {
    base::Bytes out(4 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[0] = std::uint8_t(n >> 24);
    out[1] = std::uint8_t(n >> 16);
    out[2] = std::uint8_t(n >> 8);
    out[3] = std::uint8_t(n);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
  };
  Send(relayFrame(frame));
  auto got = classifyProductJoinConnectionWithTimeout(base::Context::Background(), stream, 10s);
  ASSERT_TRUE(got) << got.error();
  auto* readAhead = dynamic_cast<cspcarrier::PendingConsentReadAhead*>(got->Connection.get());
  ASSERT_NE(readAhead, nullptr);
  auto started = readAhead->BeginPendingConsentReadAhead();
  EXPECT_TRUE(started.running);
  EXPECT_FALSE(started.err);
  Send(relayFrame(base::AsBytes("next")));
  EXPECT_EQ(ReadInSteps(*got->Connection, frame.size(), 1), frame);
  EXPECT_EQ(ReadInSteps(*got->Connection, 4, 64), B("next"));
  EXPECT_FALSE(stream->Close());
}

TEST(PrefixedConnection, WithoutAReadAheadBeneathNoneStarts) {
  auto [a, b] = testkit::ConnPair();
  prefixedConnection c(std::shared_ptr<cspcarrier::Conn>(std::move(a)), base::Bytes{1, 2});
  auto started = c.BeginPendingConsentReadAhead();
  EXPECT_FALSE(started.running);
  EXPECT_FALSE(started.err);
  EXPECT_FALSE(c.carrierDone().has_value());
}

}  // namespace
}  // namespace cspsessionhosts
