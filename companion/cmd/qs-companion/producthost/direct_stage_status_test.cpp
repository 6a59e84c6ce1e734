#include "companion/cmd/qs-companion/producthost/direct_stage_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcompanionrecords/product_failure.h"

namespace producthost {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kSecondNS = 1000000000;
constexpr std::int64_t kStartNS = 1767225600 * kSecondNS + 250000000;  // 2026-01-01 + 0.25 s

class DirectStageStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "direct-status-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    access = (dir / "direct-access.json").string();
    status = (dir / "direct-status.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Content() const {
    std::ifstream in(status, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Present() const { return fs::exists(fs::symlink_status(status)); }
  ino_t Inode() const {
    struct stat st{};
    return lstat(status.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Every entry of the directory: no staging directory is ever left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void Foreign(const std::string& text) {
    std::ofstream(status, std::ios::binary) << text;
    chmod(status.c_str(), 0600);
  }

  fs::path dir;
  std::string access;
  std::string status;
  std::atomic<std::int64_t> now{kStartNS};
  directStageStatus writer{[this] { return now.load(); }};
};

TEST_F(DirectStageStatusTest, TheFileIsCompactPrivateAndExpiresIn120Seconds) {
  writer.record(access, "relay_open", "failed");
  ASSERT_TRUE(Present());
  EXPECT_EQ(Content(),
            R"({"format":"telvora-direct-status-v1","stage":"relay_open","category":"failed",)"
            R"("expires_at":1767225720})");
  struct stat st{};
  ASSERT_EQ(lstat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"direct-status.json"});
}

TEST_F(DirectStageStatusTest, OnlyTheAccessFileNameIsAccepted) {
  for (const char* name : {"other.json", "xdirect-access.json", "direct-access.json.tmp"}) {
    writer.record((dir / name).string(), "relay_open", "failed");
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DirectStageStatusTest, OnlyThePairsOfTheTableAreWritten) {
  struct Case {
    const char* stage;
    const char* category;
    bool written;
  };
  const Case cases[] = {
      {"registry_time", "failed", false},
      {"registry_time", "unavailable", true},
      {"local_guide", "ready", true},
      {"local_guide", "failed", false},
      {"direct_run", "failed", true},
      {"direct_run", "unavailable", false},
      {"bootstrap_admission", "unavailable", true},
      {"relay_open", "ready", false},
      {"relay_open", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + "/" + c.category);
    EXPECT_EQ(directStatusPairAllowed(c.stage, c.category), c.written);
    directStageStatus fresh([this] { return now.load(); });
    fs::remove(status);
    fresh.record(access, c.stage, c.category);
    EXPECT_EQ(Present(), c.written);
    if (c.written) {
      EXPECT_NE(Content().find(std::string(R"("stage":")") + c.stage + "\""), std::string::npos);
    }
    fresh.close(access);
  }
}

TEST_F(DirectStageStatusTest, AnUnchangedPairIsRewrittenOnlyOnceAMinute) {
  int writes = 0;
  ino_t last = 0;
  auto record = [&](const char* stage) {
    writer.record(access, stage, "failed");
    if (Inode() != last) ++writes;
    last = Inode();
  };
  record("relay_open");
  now += kSecondNS;
  record("relay_open");
  EXPECT_EQ(writes, 1);
  now += kSecondNS;
  record("server");
  now += kSecondNS;
  record("relay_open");
  EXPECT_EQ(writes, 3);

  const std::int64_t written = now.load();
  now = written + 60 * kSecondNS - 1;  // 59.999999999 s: too early
  record("relay_open");
  EXPECT_EQ(writes, 3);
  now = written + 60 * kSecondNS;
  record("relay_open");
  EXPECT_EQ(writes, 4);
  now = written;  // the clock went back: rewritten
  record("relay_open");
  EXPECT_EQ(writes, 5);
  EXPECT_EQ(Entries(), std::vector<std::string>{"direct-status.json"});
}

TEST_F(DirectStageStatusTest, AForeignFileIsNeverOverwrittenNorRemoved) {
  Foreign("theirs");
  writer.record(access, "relay_open", "failed");
  EXPECT_EQ(Content(), "theirs");
  writer.close(access);
  EXPECT_EQ(Content(), "theirs");
}

TEST_F(DirectStageStatusTest, AFileReplacedAfterOurWriteIsNeverOverwrittenNorRemoved) {
  writer.record(access, "relay_open", "failed");
  ASSERT_TRUE(Present());
  fs::remove(status);
  Foreign("replaced");
  writer.record(access, "server", "failed");
  EXPECT_EQ(Content(), "replaced");
  writer.close(access);
  EXPECT_EQ(Content(), "replaced");
  EXPECT_EQ(Entries(), std::vector<std::string>{"direct-status.json"});
}

TEST_F(DirectStageStatusTest, CloseRemovesOurFileAndEndsWriting) {
  writer.record(access, "relay_open", "failed");
  ASSERT_TRUE(Present());
  writer.close(access);
  EXPECT_FALSE(Present());
  writer.record(access, "local_guide", "ready");
  EXPECT_FALSE(Present());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DirectStageStatusTest, TheDirectoryMustBeARealOwnerOnlyDirectory) {
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  writer.record(access, "relay_open", "failed");
  EXPECT_FALSE(Present());
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

  fs::create_directory(dir / "real");
  chmod((dir / "real").c_str(), 0700);
  fs::create_directory_symlink(dir / "real", dir / "link");
  writer.record((dir / "link" / "direct-access.json").string(), "relay_open", "failed");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  writer.record((dir / "missing" / "direct-access.json").string(), "relay_open", "failed");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DirectRunFailureStage, Table) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no error", base::Error(), ""},
      {"cancelled", base::Wrap(base::ErrCanceled, "direct run ended"), ""},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "direct run ended"), ""},
      {"authorization expired", base::Wrap(cspapplicationruntime::ErrAuthorizationExpired, "run"),
       ""},
      {"invitation expired", base::Wrap(cspcompanionrecords::ErrProductInvitationExpired, "run"),
       ""},
      {"unpaired route closed", cspcompanionrecords::ErrProductUnpairedRouteClosed, ""},
      {"reconciliation completed",
       base::Wrap(cspcompanionrecords::ErrPreparedReconciliationCompleted, "run"), ""},
      {"plain", base::Error::Fixed("something failed"), "direct_run"},
      {"stage",
       base::Wrap(cspcompanionrecords::newProductConnectionStageError("relay_open"), "run"),
       "relay_open"},
      {"post join", cspcompanionrecords::newProductConnectionStageError("post_join_registration"),
       "post_join_registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directRunFailureStage(c.err), c.want);
  }
}

}  // namespace
}  // namespace producthost
