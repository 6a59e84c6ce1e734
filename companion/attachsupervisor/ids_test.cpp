// Identifier text forms, random identifiers, the vocabularies and the
// start-up origin.
#include "companion/attachsupervisor/ids.h"

#include <gtest/gtest.h>

#include <deque>

#include "companion/attachsupervisor/vocabulary.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

TEST(IDs, AllZeroTextForms) {
  EXPECT_EQ(AttachmentID().String(), "att_" + std::string(43, 'A'));
  EXPECT_EQ(ChannelID().String(), "chn_" + std::string(22, 'A'));
  EXPECT_EQ(OperationID().String(), "op_" + std::string(22, 'A'));
}

TEST(IDs, TextIsUnpaddedBase64url) {
  AttachmentID::Array a{};
  a.fill(0xFB);  // every 6-bit group 62 or 63: "-" and "_" in this alphabet
  const std::string text = AttachmentID(a).String();
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(text.substr(0, 4), "att_");
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_NE(text.find_first_of("-_", 4), std::string::npos);
  ChannelID::Array c{};
  c.fill(0xFF);
  EXPECT_EQ(ChannelID(c).String(), "chn_" + std::string(21, '_') + "w");
}

TEST(IDs, CompareByBytesAndKnowAbsence) {
  AttachmentID::Array a{};
  EXPECT_TRUE(AttachmentID(a).IsZero());
  a[31] = 1;
  EXPECT_FALSE(AttachmentID(a).IsZero());
  EXPECT_FALSE(AttachmentID(a) == AttachmentID());
  EXPECT_TRUE(AttachmentID(a) == *AttachmentID::FromBytes(a));
  EXPECT_FALSE(AttachmentID::FromBytes(base::Bytes(31, 1)).has_value());
  EXPECT_FALSE(AttachmentID::FromBytes(base::Bytes(33, 1)).has_value());
}

// A reader that hands out scripted chunks, then the end of its data.
class ChunkReader : public base::Reader {
 public:
  explicit ChunkReader(std::deque<base::Bytes> chunks) : chunks_(std::move(chunks)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    ++reads;
    if (chunks_.empty()) return {0, base::ErrEOF};
    base::Bytes& next = chunks_.front();
    const std::size_t n = std::min(buf.size(), next.size());
    std::copy_n(next.begin(), n, buf.begin());
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) chunks_.pop_front();
    return {static_cast<std::int64_t>(n), base::Error()};
  }
  int reads = 0;

 private:
  std::deque<base::Bytes> chunks_;
};

TEST(NewRandom, AShortReadYieldsNoValue) {
  ChunkReader reader({base::Bytes(31, 0x07)});
  EXPECT_RESULT_ERROR(newRandom32(&reader), base::ErrUnexpectedEOF);
  ChunkReader empty({});
  EXPECT_RESULT_ERROR(newRandom16(&empty), base::ErrEOF);
}

TEST(NewRandom, ReadsExactlyTheSizeAcrossShortChunks) {
  ChunkReader reader({base::Bytes(10, 0x01), base::Bytes(6, 0x02), base::Bytes(5, 0x03)});
  auto r = newRandom16(&reader);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0], 0x01);
  EXPECT_EQ((*r)[15], 0x02);
}

// An all-zero draw would read as "absent" (and as "no boot"): it is drawn
// again, a bounded number of times.
TEST(NewRandom, AnAllZeroDrawIsDrawnAgain) {
  base::Bytes second(32, 0x00);
  second[5] = 0x42;
  ChunkReader reader({base::Bytes(32, 0x00), second});
  auto r = newRandom32(&reader);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[5], 0x42);

  ChunkReader zeros(std::deque<base::Bytes>(kMaxRandomDraws + 1, base::Bytes(16, 0x00)));
  EXPECT_RESULT_ERROR(newRandom16(&zeros), ErrRandomAllZero);
  EXPECT_EQ(zeros.reads, kMaxRandomDraws);
}

TEST(NewRandom, TheSystemSourceGivesDistinctValues) {
  auto a = newRandom32(nullptr);
  auto b = newRandom32(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(StartupOrigin, OnlyTheTwoOriginsPass) {
  EXPECT_FALSE(StartupOrigin("local_cli").Validate());
  EXPECT_FALSE(StartupOrigin("mobile_bootstrap").Validate());
  for (const char* text : {"LOCAL_CLI", "Local_cli", "local-cli", "local_cli ", "", "mobile"})
    EXPECT_ERROR(StartupOrigin(text).Validate(), ErrStartupOrigin) << '"' << text << '"';
}

template <typename E>
void ExpectRoundTrip() {
  for (std::size_t i = 0; i < Vocabulary<E>::kWords.size(); ++i) {
    const E e = static_cast<E>(i);
    EXPECT_EQ(Parse<E>(String(e)), e) << String(e);
  }
}

TEST(Vocabulary, WordsRoundTripAndNothingElseParses) {
  ExpectRoundTrip<SupervisorState>();
  ExpectRoundTrip<AttachmentState>();
  ExpectRoundTrip<ChannelState>();
  ExpectRoundTrip<Route>();
  ExpectRoundTrip<MobileGateState>();
  ExpectRoundTrip<OperationState>();
  ExpectRoundTrip<DeadlineKind>();
  ExpectRoundTrip<EndpointDependency>();
  ExpectRoundTrip<ResourceState>();
  ExpectRoundTrip<AuthorizationLifetime>();
  EXPECT_EQ(String(AttachmentState::kConsentConfirmedPendingEnrolment),
            "CONSENT_CONFIRMED_PENDING_ENROLMENT");
  EXPECT_EQ(String(MobileGateState::kCommittedCleanupPending), "COMMITTED_CLEANUP_PENDING");
  EXPECT_FALSE(Parse<AttachmentState>("CONSENT_CONFIRMED_PENDING_ENROLLMENT"));
  EXPECT_FALSE(Parse<AttachmentState>("connected"));
  EXPECT_FALSE(Parse<AuthorizationLifetime>(""));
}

TEST(Vocabulary, TerminalAndTransitionSets) {
  int terminal = 0;
  for (std::size_t i = 0; i < kAttachmentStateCount; ++i)
    terminal += Terminal(static_cast<AttachmentState>(i)) ? 1 : 0;
  EXPECT_EQ(terminal, 5);
  EXPECT_TRUE(Terminal(AttachmentState::kFailedClosed));
  EXPECT_FALSE(Terminal(AttachmentState::kDetached));
  EXPECT_TRUE(MobileTransition(MobileGateState::kClosing));
  EXPECT_TRUE(MobileTransition(MobileGateState::kReturning));
  EXPECT_TRUE(MobileTransition(MobileGateState::kCommittedCleanupPending));
  EXPECT_FALSE(MobileTransition(MobileGateState::kOpen));
  EXPECT_FALSE(MobileTransition(MobileGateState::kDetached));
}

}  // namespace
}  // namespace attachsupervisor
