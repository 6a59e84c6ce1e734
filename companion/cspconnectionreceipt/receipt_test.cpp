#include "companion/cspconnectionreceipt/receipt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspidentity/binding.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspconnectionreceipt {
namespace {

using testing::FixedReader;
using testing::ReadWhole;
using testing::TestSigner;

// 2026-05-04T03:02:01.250Z
const base::WallTime kStart = base::WallTime::FromUnixMillis(1777863721250);

base::WallTime at(std::int64_t deltaMS) { return *kStart.Add(std::chrono::milliseconds(deltaMS)); }

csplocalaccess::Session sessionOf(bool agent, std::string media) {
  csplocalaccess::Session s;
  s.Policy.Agent = agent;
  s.Policy.Media = std::move(media);
  s.ConnectionLabel = "ABCDE-23456";
  s.ConnectionReceipt = true;
  return s;
}

csplocalaccess::PresentationCard cardOf(std::string name) {
  csplocalaccess::PresentationCard c;
  c.Name = std::move(name);
  c.Company = "M\xC3\xBCller & S\xC3\xB6hne <GmbH>";
  c.EmailConfirmed = true;
  c.IssuedAt = at(-3600000);
  c.ValidUntil = at(3600000);
  return c;
}

class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    auto binding = cspidentity::NewBinding(cspidentity::Realm("example.test"), "companion",
                                           cspidentity::PublicID(123456789), "Werkstatt & Lager", 7,
                                           signer->Public(), at(-86400000));
    ASSERT_TRUE(binding) << binding.error();
    companion = ASSERT_VALUE(CompanionFromBinding(*binding));
    controller = ASSERT_VALUE(ControllerFromAuthenticatedLogin(
        234567891, "Ana <Technik>", "example.test", base::Bytes(32, 0x42)));
  }

  StartConfig Config() {
    StartConfig c;
    c.Enabled = true;
    c.Directory = dir / "Downloads/Telvora";
    c.StartedAt = kStart;
    c.Companion = companion;
    c.Controller = controller;
    c.Presentation = PresentationAt(cardOf("Ana Muster"), kStart);
    c.GrantedRights = GrantedRights{true, false, false, true, true, false};
    c.Signer = signer;
    c.Random = &random;
    return c;
  }

  std::vector<std::string> Files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / "Downloads/Telvora", ec))
      out.push_back(e.path().filename());
    return out;
  }

  platform::ScratchDir dir;
  std::shared_ptr<TestSigner> signer = std::make_shared<TestSigner>(7);
  FixedReader random{0xAB};
  Endpoint companion;
  Endpoint controller;
};

TEST_F(ReceiptTest, OutsideToolsVerifyStartAndEnd) {
  TESTKIT_REQUIRE_PYTHON3();
  auto h = ASSERT_VALUE(Begin(Config()));
  ASSERT_TRUE(h);
  const std::string id(32, 'a');
  EXPECT_EQ(h->Path(), dir / ("Downloads/Telvora/Telvora-Connection-Receipt-20260504T030201.250Z-" +
                              std::string("abababababababababababababababab") + ".txt"));
  struct stat st{};
  ASSERT_EQ(::stat(h->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "Downloads/Telvora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_FALSE(h->End(at(5000), "normal_session_end"));

  const std::string text = ReadWhole(h->Path());
  EXPECT_NE(text.find("Werkstatt \\u0026 Lager"), std::string::npos);
  EXPECT_NE(text.find("\\u003cGmbH\\u003e"), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_NE(text.find("\"started_at\": \"2026-05-04T03:02:01.25Z\""), std::string::npos);
  EXPECT_NE(text.find("\"ended_at\": \"2026-05-04T03:02:06.25Z\""), std::string::npos);
  EXPECT_NE(text.find("\"binding_generation\": 7"), std::string::npos);
  EXPECT_EQ(text.find("binding_generation"), text.rfind("binding_generation"))
      << "the controller never shows a binding generation";

  platform::ScratchDir work;
  auto got = testing::VerifyWithTools(h->Path(), work.path());
  EXPECT_EQ(got["exit"], "0");
  EXPECT_EQ(got["header_length"], "387");
  EXPECT_EQ(got["header_ok"], "1");
  EXPECT_EQ(got["start_layout_ok"], "1");
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_present"], "1");
  EXPECT_EQ(got["end_framed"], "1");
  EXPECT_EQ(got["end_layout_ok"], "1");
  EXPECT_EQ(got["end_verifies"], "1");
  EXPECT_EQ(got["end_sha256_ok"], "1");
  EXPECT_EQ(got["end_reason"], "normal_session_end");
  EXPECT_NE(text.find("\"signed_start_sha256\": \"" + got["start_sha256"] + "\""),
            std::string::npos);
  EXPECT_EQ(text.substr(0, 31), "Telvora Verbindungsnachweis v1\n");
}

TEST(ReceiptTime, WholeMillisecondsWithoutTrailingZeros) {
  struct row {
    base::WallTime t;
    std::optional<std::string> want;
  };
  const std::vector<row> rows = {
      {base::WallTime(), "0001-01-01T00:00:00Z"},
      {base::WallTime::FromUnixMillis(0), "1970-01-01T00:00:00Z"},
      {base::WallTime::FromUnixMillis(1777863721000), "2026-05-04T03:02:01Z"},
      {base::WallTime::FromUnixMillis(1777863721100), "2026-05-04T03:02:01.1Z"},
      {base::WallTime::FromUnixMillis(1777863721120), "2026-05-04T03:02:01.12Z"},
      {base::WallTime::FromUnixMillis(1777863721123), "2026-05-04T03:02:01.123Z"},
      {base::WallTime::FromUnixMillis(-1), "1969-12-31T23:59:59.999Z"},
      {base::WallTime::FromUnixMillis(253402300799999), "9999-12-31T23:59:59.999Z"},
      {base::WallTime::FromUnixMillis(253402300800000), std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.t));
    EXPECT_EQ(ReceiptTimeText(r.t), r.want);
  }
}

TEST(ReceiptText, Rules) {
  EXPECT_TRUE(ValidReceiptText("Ana Muster", 1, 128));
  EXPECT_TRUE(ValidReceiptText("M\xC3\xBCller", 1, 128));
  EXPECT_FALSE(ValidReceiptText("", 1, 128));
  EXPECT_FALSE(ValidReceiptText("Ana ", 1, 128));
  EXPECT_FALSE(ValidReceiptText(" Ana", 1, 128));
  EXPECT_FALSE(ValidReceiptText("Ana\xC2\xA0", 1, 128));  // no-break space at the end
  EXPECT_FALSE(ValidReceiptText("A\tB", 1, 128));
  EXPECT_FALSE(
      ValidReceiptText("A\xC2\x85"
                       "B",
                       1, 128));  // U+0085
  EXPECT_FALSE(
      ValidReceiptText("A\xE2\x80\x8B"
                       "B",
                       1, 128));  // U+200B (Cf)
  EXPECT_FALSE(
      ValidReceiptText("A\xE2\x80\xA8"
                       "B",
                       1, 128));  // U+2028 (Zl)
  EXPECT_FALSE(ValidReceiptText("A\xFF", 1, 128));
  EXPECT_FALSE(ValidReceiptText(std::string(129, 'a'), 1, 128));
}

TEST(GrantedRights, FromCapabilitiesAndSession) {
  using Caps = std::vector<std::string>;
  const Caps all = {"companion.desktop.capture", "companion.exec",
                    "companion.files.read",      "companion.files.write",
                    "companion.input.keyboard",  "companion.input.pointer",
                    "companion.transfer"};
  struct row {
    std::string name;
    Caps caps;
    csplocalaccess::Session session;
    std::optional<GrantedRights> want;
  };
  Caps many;
  for (int i = 0; i < 257; ++i) many.push_back("c" + std::to_string(1000 + i));
  Caps full256(many.begin(), many.begin() + 255);
  full256.push_back("companion.desktop.capture");  // sorts after "c1254"
  const std::vector<row> rows = {
      {"view without agent",
       {"companion.desktop.capture"},
       sessionOf(false, "view"),
       GrantedRights{true, false, false, false, false, false}},
      {"interactive everything", all, sessionOf(true, "interactive"),
       GrantedRights{true, true, true, true, true, false}},
      {"view with every capability", all, sessionOf(false, "view"),
       GrantedRights{true, false, false, false, false, false}},
      {"agent only",
       {"companion.desktop.capture"},
       sessionOf(true, "none"),
       GrantedRights{false, false, false, true, false, false}},
      {"agent only with exec",
       {"companion.exec"},
       sessionOf(true, "none"),
       GrantedRights{false, false, false, true, true, false}},
      {"exec without agent gives nothing",
       {"companion.exec"},
       sessionOf(false, "view"),
       std::nullopt},
      {"256 entries", full256, sessionOf(false, "view"),
       GrantedRights{true, false, false, false, false, false}},
      {"257 entries", many, sessionOf(true, "none"), std::nullopt},
      {"empty list", {}, sessionOf(true, "none"), std::nullopt},
      {"unsorted",
       {"companion.exec", "companion.desktop.capture"},
       sessionOf(true, "view"),
       std::nullopt},
      {"repeated", {"companion.exec", "companion.exec"}, sessionOf(true, "view"), std::nullopt},
      {"empty entry", {"", "companion.exec"}, sessionOf(true, "view"), std::nullopt},
      {"invalid session", {"companion.exec"}, sessionOf(false, "none"), std::nullopt},
      {"unknown media", {"companion.exec"}, sessionOf(true, "full"), std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = GrantedRightsFrom(r.caps, r.session);
    if (!r.want) {
      EXPECT_RESULT_ERROR(got, ErrRejected);
    } else {
      EXPECT_EQ(ASSERT_VALUE(got), *r.want);
    }
  }
}

TEST(Endpoints, ControllerRules) {
  const base::Bytes id(32, 0x42);
  EXPECT_TRUE(ControllerFromAuthenticatedLogin(100000000, "a", "r", id));
  EXPECT_TRUE(ControllerFromAuthenticatedLogin(999999999, "a", "r", id));
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(99999999, "a", "r", id), ErrRejected);
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(1000000000, "a", "r", id), ErrRejected);
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(123456789, "a", "", id), ErrRejected);
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(123456789, "a ", "r", id), ErrRejected);
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(123456789, "a", "r", base::Bytes(32, 0)),
                      ErrRejected);
  EXPECT_RESULT_ERROR(ControllerFromAuthenticatedLogin(123456789, "a", "r", base::Bytes(31, 1)),
                      ErrRejected);
  auto e = ASSERT_VALUE(ControllerFromAuthenticatedLogin(123456789, "a", "r", id));
  EXPECT_EQ(e.BindingGeneration, 0u);
  EXPECT_EQ(e.IdentityFingerprint,
            "4242424242424242424242424242424242424242424242424242424242424242");
}

TEST(Presentation, AvailableOnlyWhileTheCardIs) {
  const auto card = cardOf("Ana Muster");
  auto p = PresentationAt(card, kStart);
  EXPECT_EQ(p.Status, kStatusVerified);
  EXPECT_EQ(p.PersonName, "Ana Muster");
  EXPECT_TRUE(p.EmailConfirmed);
  EXPECT_EQ(p.IssuedAt, card.IssuedAt);
  const Presentation none{std::string(kStatusNotAvailable), "", "", false, {}, {}};
  EXPECT_EQ(PresentationAt(card, card.ValidUntil), none) << "expires at the start";
  EXPECT_EQ(PresentationAt(card, at(-3600001)), none) << "before issued_at";
  EXPECT_EQ(PresentationAt(card, card.IssuedAt).Status, kStatusVerified);
  EXPECT_EQ(PresentationAt(std::nullopt, kStart), none);
  EXPECT_EQ(PresentationAt(card, base::WallTime()), none);
  auto bad = card;
  bad.ValidUntil = *card.IssuedAt.Add(std::chrono::hours(24 * 40));
  EXPECT_EQ(PresentationAt(bad, kStart), none) << "an invalid card";
}

TEST_F(ReceiptTest, CardExpiringAtTheStartIsWrittenNotAvailable) {
  auto c = Config();
  auto card = cardOf("Ana Muster");
  card.ValidUntil = kStart;
  c.Presentation = PresentationAt(card, kStart);
  auto h = ASSERT_VALUE(Begin(c));
  const std::string text = ReadWhole(h->Path());
  EXPECT_NE(
      text.find("\"status\": \"not_available\",\n      \"issued_at\": \"0001-01-01T00:00:00Z\",\n"
                "      \"valid_until\": \"0001-01-01T00:00:00Z\""),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("person_name"), std::string::npos);
  EXPECT_EQ(text.find("email_confirmed"), std::string::npos);
}

TEST_F(ReceiptTest, StartsRefusedBeforeAnythingIsWritten) {
  struct row {
    std::string name;
    std::function<void(StartConfig&)> change;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"a card name with a trailing space",
       [](StartConfig& c) { c.Presentation = PresentationAt(cardOf("Ana Muster "), kStart); },
       ErrRejected},
      {"companion generation 0", [](StartConfig& c) { c.Companion.BindingGeneration = 0; },
       ErrRejected},
      {"controller with a generation", [](StartConfig& c) { c.Controller.BindingGeneration = 1; },
       ErrRejected},
      {"another signer", [](StartConfig& c) { c.Signer = std::make_shared<TestSigner>(8); },
       ErrRejected},
      {"no signer", [](StartConfig& c) { c.Signer = nullptr; }, ErrRejected},
      {"no directory", [](StartConfig& c) { c.Directory.clear(); }, ErrRejected},
      {"zero start", [](StartConfig& c) { c.StartedAt = base::WallTime(); }, ErrRejected},
      {"no right", [](StartConfig& c) { c.GrantedRights = {}; }, ErrRejected},
      {"remote control without view",
       [](StartConfig& c) {
         c.GrantedRights = GrantedRights{false, true, false, true, false, false};
       },
       ErrRejected},
      {"privileged without agent",
       [](StartConfig& c) {
         c.GrantedRights = GrantedRights{true, false, false, false, false, true};
       },
       ErrRejected},
      {"presentation issued after the start",
       [](StartConfig& c) { c.Presentation.IssuedAt = at(1); }, ErrRejected},
      {"not available with a name",
       [](StartConfig& c) {
         c.Presentation = PresentationAt(std::nullopt, kStart);
         c.Presentation.PersonName = "Ana";
       },
       ErrRejected},
      {"a bad signature",
       [](StartConfig& c) {
         auto s = std::make_shared<TestSigner>(7);
         s->corrupt = true;
         c.Signer = s;
       },
       ErrStartSignature},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Config();
    r.change(c);
    EXPECT_RESULT_ERROR(Begin(c), r.want);
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(ReceiptTest, EndRules) {
  auto c = Config();
  auto h = ASSERT_VALUE(Begin(c));
  EXPECT_ERROR(h->End(at(-1), "normal_session_end"), ErrRejected);
  EXPECT_ERROR(h->End(kStart, "finished"), ErrRejected);
  EXPECT_ERROR(h->End(base::WallTime(), "transport_closed"), ErrRejected);
  ASSERT_FALSE(h->End(kStart, "authorization_expired")) << "an end equal to the start";
  EXPECT_ERROR(h->End(kStart, "authorization_expired"), ErrAlreadyEnded);
  EXPECT_FALSE(h->CloseIncomplete()) << "nothing to close after the end";
  EXPECT_ERROR(h->End(kStart, "authorization_expired"), ErrAlreadyEnded);

  c.Random = nullptr;
  auto g = ASSERT_VALUE(Begin(c));
  ASSERT_FALSE(g->CloseIncomplete());
  EXPECT_ERROR(g->End(at(1), "locally_stopped"), ErrClosedWithoutEnd);
  EXPECT_FALSE(g->CloseIncomplete());
  EXPECT_EQ(ReadWhole(g->Path()).find("SIGNED END"), std::string::npos);
  EXPECT_EQ(Path(nullptr), "");
}

// An end racing a close leaves exactly one outcome.
TEST_F(ReceiptTest, EndRacingCloseHasOneOutcome) {
  for (int i = 0; i < 20; ++i) {
    auto c = Config();
    c.Random = nullptr;
    auto h = ASSERT_VALUE(Begin(c));
    std::latch go(2);
    base::Error ended, closed;
    std::thread a([&] {
      go.arrive_and_wait();
      ended = h->End(at(1), "transport_closed");
    });
    std::thread b([&] {
      go.arrive_and_wait();
      closed = h->CloseIncomplete();
    });
    a.join();
    b.join();
    EXPECT_FALSE(closed);
    const bool hasEnd = ReadWhole(h->Path()).find("SIGNED END") != std::string::npos;
    if (ended) {
      EXPECT_ERROR(ended, ErrClosedWithoutEnd);
      EXPECT_FALSE(hasEnd);
    } else {
      EXPECT_TRUE(hasEnd);
    }
  }
}

TEST_F(ReceiptTest, AChangedFileGetsNoEnd) {
  struct row {
    std::string name;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<row> rows = {
      {"one appended byte", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
      {"a byte changed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.put('#');
       }},
      {"replaced by a copy",
       [](const std::string& p) {
         std::string text = ReadWhole(p);
         ASSERT_EQ(::unlink(p.c_str()), 0);
         std::ofstream(p, std::ios::binary) << text;
       }},
      {"replaced by a link",
       [](const std::string& p) {
         ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink((p + ".moved").c_str(), p.c_str()), 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Config();
    c.Random = nullptr;
    auto h = ASSERT_VALUE(Begin(c));
    r.change(h->Path());
    const std::string before = ReadWhole(h->Path());
    EXPECT_ERROR(h->End(at(1000), "normal_session_end"), ErrRejected);
    EXPECT_EQ(ReadWhole(h->Path()), before) << "nothing appended";
    EXPECT_FALSE(h->CloseIncomplete());
  }
}

TEST_F(ReceiptTest, DirectoryAndFileCreation) {
  // A symbolic link as the receipt directory.
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  auto c = Config();
  c.Directory = dir / "link";
  EXPECT_RESULT_ERROR(Begin(c), ErrDirectoryRejected);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
  // A link among the ancestors is followed.
  c.Directory = dir / "link/Telvora";
  EXPECT_TRUE(Begin(c));
  // A file in the directory's place.
  std::ofstream(dir / "file") << "x";
  c.Directory = dir / "file";
  EXPECT_RESULT_ERROR(Begin(c), ErrDirectoryRejected);
  // Under a file: the directory cannot be made.
  c.Directory = dir / "file/sub";
  auto under = Begin(c);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().Message().rfind("connection receipt directory: ", 0), 0u)
      << under.error();
  // The same name twice (the same id at the same time).
  c = Config();
  ASSERT_TRUE(Begin(c));
  auto again = Begin(c);
  ASSERT_FALSE(again);
  EXPECT_EQ(platform::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().Message().rfind("connection receipt create: ", 0), 0u) << again.error();
}

// An identifier source that fails.
class FailingReader final : public base::Reader {
 public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::ErrEOF}; }
};

TEST_F(ReceiptTest, IdentifierFailureIsWrapped) {
  FailingReader failing;
  auto c = Config();
  c.Random = &failing;
  auto h = Begin(c);
  ASSERT_FALSE(h);
  EXPECT_TRUE(base::Is(h.error(), base::ErrEOF));
  EXPECT_EQ(h.error().Message().rfind("connection receipt identifier: ", 0), 0u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(ReceiptTest, NotEnabledWritesNothing) {
  auto c = Config();
  c.Enabled = false;
  c.Signer = nullptr;
  auto h = ASSERT_VALUE(Begin(c));
  EXPECT_FALSE(h);
  EXPECT_TRUE(Files().empty());
}

// A start whose write fails (the file size limit) leaves no file behind.
TEST_F(ReceiptTest, FailedStartWriteRemovesTheFile) {
  if (const char* d = std::getenv("QS_RECEIPT_FSIZE_CHILD")) {
    // The child ends without its fixture's clean-up.
    std::filesystem::remove_all(dir.path());
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{100, 100};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto c = Config();
    c.Directory = d;
    auto h = Begin(c);
    std::error_code ec;
    const bool empty = std::filesystem::is_empty(d, ec);
    const bool wrapped = !h && h.error().Message().rfind("connection receipt start: ", 0) == 0 &&
                         platform::ErrnoOf(h.error()) == EFBIG;
    std::_Exit(empty && wrapped ? 0 : 3);
  }
  std::filesystem::create_directories(dir / "limited");
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "QS_RECEIPT_FSIZE_CHILD='" + (dir / "limited") + "' '" + self +
                    "' --gtest_filter=ReceiptTest.FailedStartWriteRemovesTheFile >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "limited"));
}

// An append that fails (the file size limit) leaves the handle open and the
// file unchanged, so a later End still completes the receipt.
TEST_F(ReceiptTest, FailedAppendLeavesTheHandleOpen) {
  if (const char* d = std::getenv("QS_RECEIPT_APPEND_CHILD")) {
    // The child ends without its fixture's clean-up.
    std::filesystem::remove_all(dir.path());
    ::signal(SIGXFSZ, SIG_IGN);
    auto c = Config();
    c.Directory = d;
    auto h = Begin(c);
    if (!h) std::_Exit(3);
    const std::string start = ReadWhole((*h)->Path());
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(4);
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = start.size();
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(5);
    base::Error failed = (*h)->End(at(1000), "transport_closed");
    lim.rlim_cur = before;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(6);
    const bool wrapped = failed && failed.Message().rfind("connection receipt end: ", 0) == 0 &&
                         platform::ErrnoOf(failed) == EFBIG;
    const bool unchanged = ReadWhole((*h)->Path()) == start;
    const bool endedLater = !(*h)->End(at(2000), "transport_closed");
    std::_Exit(!wrapped ? 7 : !unchanged ? 8 : !endedLater ? 9 : 0);
  }
  TESTKIT_REQUIRE_PYTHON3();
  std::filesystem::create_directories(dir / "limited");
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "QS_RECEIPT_APPEND_CHILD='" + (dir / "limited") + "' '" + self +
                    "' --gtest_filter=ReceiptTest.FailedAppendLeavesTheHandleOpen >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir / "limited")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  platform::ScratchDir work;
  auto got = testing::VerifyWithTools(files[0], work.path());
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_verifies"], "1");
  EXPECT_EQ(got["end_sha256_ok"], "1");
}

// SIGKILL right after Begin leaves a complete start block that verifies.
TEST_F(ReceiptTest, KilledAfterBeginLeavesAVerifyingStart) {
  if (const char* d = std::getenv("QS_RECEIPT_KILL_CHILD")) {
    // The child ends without its fixture's clean-up.
    std::filesystem::remove_all(dir.path());
    auto c = Config();
    c.Directory = d;
    auto h = Begin(c);
    if (h) ::kill(::getpid(), SIGKILL);
    std::_Exit(3);
  }
  TESTKIT_REQUIRE_PYTHON3();
  ASSERT_TRUE(testkit::RunTestKilledInChild("ReceiptTest.KilledAfterBeginLeavesAVerifyingStart",
                                            "QS_RECEIPT_KILL_CHILD", dir / "killed"));
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir / "killed")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  platform::ScratchDir work;
  auto got = testing::VerifyWithTools(files[0], work.path());
  EXPECT_EQ(got["exit"], "0");
  EXPECT_EQ(got["header_ok"], "1");
  EXPECT_EQ(got["start_verifies"], "1");
  EXPECT_EQ(got["end_present"], "0");
}

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFileCallKillEnv = "QS_RECEIPT_FILE_CALL_KILL";

// The child's half: "<directory>:<n>"; Begin dies before the n-th file call,
// or the child exits with 0 once the start was written before it.
TEST_F(ReceiptTest, KilledAtAnyFileCallOfBeginLeavesNoReceiptWithoutItsStart) {
  if (const char* spec = std::getenv(kFileCallKillEnv)) {
    const std::string s(spec);
    const std::size_t colon = s.rfind(':');
    // The child ends without its fixture's clean-up.
    std::filesystem::remove_all(dir.path());
    auto c = Config();
    c.Directory = s.substr(0, colon);
    ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
    std::_Exit(Begin(c) ? 0 : 3);
  }
  // The same id and time every run: the start bytes are known.
  auto reference = ASSERT_VALUE(Begin(Config()));
  const std::string name = std::filesystem::path(reference->Path()).filename();
  const std::string start = ReadWhole(reference->Path());
  ASSERT_FALSE(reference->CloseIncomplete());

  long kills = 0;
  bool written = false;
  for (long n = 1; n < 200 && !written; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before file call " << n);
    const std::string killed = dir / ("killed-" + std::to_string(n));
    auto end = testkit::RunTestInChild(
        "ReceiptTest.KilledAtAnyFileCallOfBeginLeavesNoReceiptWithoutItsStart", kFileCallKillEnv,
        killed + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    if (end->killed) {
      ++kills;
    } else {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      written = true;
    }
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(killed, ec)) {
      const std::string file = e.path().filename();
      // A file system without unnamed files leaves its temporary behind.
      if (file.starts_with(".partial-")) continue;
      EXPECT_EQ(file, name);
      EXPECT_EQ(ReadWhole(e.path()), start) << "a receipt without its complete start block";
    }
    if (written) {
      EXPECT_EQ(ReadWhole(killed + "/" + name), start);
    }
  }
  EXPECT_TRUE(written);
  // The directories, the file, its write and flush, the link, the flush.
  EXPECT_GE(kills, 5);
}
#endif

}  // namespace
}  // namespace cspconnectionreceipt
