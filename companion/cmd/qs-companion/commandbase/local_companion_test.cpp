// Opening the portable package with its identity in a scratch root: the
// first-start settings, an existing vault's own settings, and the refusals
// that leave nothing open.
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/vault_without_identity_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/killed_child.h"

namespace commandbase {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "correct horse battery staple";

base::SecretBytes Secret(std::string_view text) {
  return base::SecretBytes(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

localCompanionOptions Options(std::string realm, std::string name, bool cooperative = true) {
  localCompanionOptions o;
  o.passphrase = Secret(kPassphrase);
  o.realm = std::move(realm);
  o.displayName = std::move(name);
  o.keepWaiting = true;
  o.cooperativePilot = cooperative;
  return o;
}

class LocalCompanionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  std::string Root() const { return scratch_.path(); }

  // Nothing is left open: no run directory, and the vault (when there is
  // one) opens again.
  void ExpectClosed() {
    if (fs::exists(Root() + "/run")) {
      EXPECT_TRUE(fs::is_empty(Root() + "/run"));
    }
    if (!fs::exists(Root() + "/data/vault")) return;
    auto again = ASSERT_VALUE(cspvault::Store::Open(Root() + "/data/vault", kPassphrase, {}));
    EXPECT_FALSE(again.Close());
  }

  platform::ScratchDir scratch_;
};

TEST_F(LocalCompanionTest, FirstStartSettings) {
  struct Case {
    bool keepWaiting, cooperative;
    std::uint64_t maximum;
  };
  for (const Case c :
       {Case{true, true, 2}, Case{false, true, 2}, Case{true, false, 1}, Case{false, false, 1}}) {
    const cspcompanionrecords::Settings s = firstStartSettings(c.keepWaiting, c.cooperative);
    EXPECT_EQ(s.Domain, "QS Companion runtime settings v1");
    EXPECT_EQ(s.Revision, 1u);
    EXPECT_EQ(s.KeepWaiting, c.keepWaiting);
    EXPECT_EQ(s.CooperativePilot, c.cooperative);
    EXPECT_EQ(s.MaximumAttachments, c.maximum);
    EXPECT_EQ(s.UpdatedAtMS, 0u);
    EXPECT_EQ(s.SecurityRelay, "");
    EXPECT_FALSE(s.Validate());
  }
}

TEST_F(LocalCompanionTest, AFirstStartCreatesTheVaultAndIdentityAndALaterOneKeepsThem) {
  cspidentity::Binding created;
  {
    auto running =
        ASSERT_VALUE(openLocalCompanion(Root(), Options(" example.org\t", " Front desk ")));
    EXPECT_EQ(running->packageRoot, Root());
    EXPECT_EQ(running->identity.Realm.text(), "example.org");
    EXPECT_EQ(running->identity.DisplayName, "Front desk");
    EXPECT_EQ(running->identity.Kind, "companion");
    const cspcompanionrecords::Settings s = running->product->Settings();
    EXPECT_EQ(s.MaximumAttachments, 2u);
    EXPECT_TRUE(s.CooperativePilot);
    EXPECT_TRUE(s.KeepWaiting);
    EXPECT_EQ(s.Revision, 1u);
    created = running->identity;
    ASSERT_FALSE(running->Close());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectClosed());
  // Another choice meets the existing vault: its settings and identity stay.
  auto running = ASSERT_VALUE(openLocalCompanion(Root(), Options("", "", false)));
  EXPECT_TRUE(running->identity.Equal(created));
  EXPECT_EQ(running->product->Settings().MaximumAttachments, 2u);
  EXPECT_TRUE(running->product->Settings().CooperativePilot);
}

TEST_F(LocalCompanionTest, AFirstStartWithoutCooperationAllowsOneAttachment) {
  auto running = ASSERT_VALUE(openLocalCompanion(Root(), Options("example.org", "Desk", false)));
  EXPECT_EQ(running->product->Settings().MaximumAttachments, 1u);
  EXPECT_FALSE(running->product->Settings().CooperativePilot);
}

// Answers that cannot make an identity are refused before a vault exists,
// so the next first start asks again and succeeds. A name the identity
// binding refuses (over 128 bytes, a control character) counts too.
TEST_F(LocalCompanionTest, AFirstStartThatCannotMakeAnIdentityCreatesNothing) {
  struct Case {
    std::string realm, name;
    base::Error want;
  };
  const Case cases[] = {
      {"example.org", "", cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"example.org", " \t ", cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"", "Desk", cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"example.org", std::string(129, 'n'), cspidentity::ErrBinding},
      {"example.org",
       "Front\x01"
       "desk",
       cspidentity::ErrBinding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realm + "/" + c.name);
    EXPECT_RESULT_ERROR(openLocalCompanion(Root(), Options(c.realm, c.name)), c.want);
    EXPECT_FALSE(fs::exists(Root() + "/data/vault"));
    ASSERT_NO_FATAL_FAILURE(ExpectClosed());
  }
  auto running = ASSERT_VALUE(openLocalCompanion(Root(), Options("example.org", "Desk")));
  EXPECT_EQ(running->identity.DisplayName, "Desk");
}

// A first start killed while it made the vault (after its directories, or in
// the key derivation after its header) left a vault root that is no vault:
// the next start is still the first, and makes the vault and identity anew.
TEST_F(LocalCompanionTest, AFirstStartKilledWhileItMadeTheVaultIsStillTheFirstStart) {
  // A header as a create publishes it before the key derivation.
  const std::string other = Root() + "/other";
  ASSERT_TRUE(fs::create_directory(other));
  base::Bytes killedID;
  {
    auto made = ASSERT_VALUE(cspvault::Store::Create(other + "/vault", kPassphrase, {}, {}));
    killedID = base::ToBytes(made.Header().PackageID.view());
    ASSERT_FALSE(made.Close());
  }
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header ? "killed in the key derivation" : "killed after the directories");
    const std::string root = Root() + (header ? "/header" : "/directories");
    for (const char* dir : {"/data/vault/records", "/data/vault/manifests", "/data/vault/heads"})
      fs::create_directories(root + dir);
    fs::permissions(root + "/data", fs::perms::owner_all);
    if (header)
      fs::copy_file(other + "/vault/vault-header.cbor", root + "/data/vault/vault-header.cbor");
    for (const auto& e : fs::recursive_directory_iterator(root + "/data"))
      fs::permissions(e.path(), e.is_directory() ? fs::perms::owner_all
                                                 : fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(localVaultMissing(root));
    auto running = ASSERT_VALUE(openLocalCompanion(root, Options("example.org", "Desk")));
    EXPECT_EQ(running->identity.DisplayName, "Desk");
    EXPECT_EQ(running->product->Settings().Revision, 1u);
    EXPECT_EQ(running->product->Settings().MaximumAttachments, 2u);
    EXPECT_NE(base::ToBytes(running->product->vault().Header().PackageID.view()), killedID);
    ASSERT_FALSE(running->Close());
    EXPECT_FALSE(localVaultMissing(root));
  }
}

// Once the package is open, a refused identity closes it again.
TEST_F(LocalCompanionTest, ARefusedIdentityClosesThePackage) {
  // A vault without an identity where a record file of one made the start
  // look like a later one: no realm or name to make it with.
  ASSERT_NO_FATAL_FAILURE(
      testing_util::MakeVaultWithoutIdentity(Root(), kPassphrase, firstStartSettings(true, true)));
  ASSERT_NO_FATAL_FAILURE(testing_util::PlaceUnfinishedIdentityRecord(Root()));
  EXPECT_RESULT_ERROR(openLocalCompanion(Root(), Options("", "")),
                      cspcompanionrecords::ErrCompanionIdentityConfiguration);
  ASSERT_NO_FATAL_FAILURE(ExpectClosed());

  // An identity made for another realm.
  {
    auto running = ASSERT_VALUE(openLocalCompanion(Root(), Options("other.example", "Desk")));
    ASSERT_FALSE(running->Close());
  }
  EXPECT_RESULT_ERROR(openLocalCompanion(Root(), Options("example.org", "Desk")),
                      cspcompanionrecords::ErrCompanionIdentityExpectation);
  ASSERT_NO_FATAL_FAILURE(ExpectClosed());
  // A wrong passphrase is the package's own refusal, and nothing stays open.
  localCompanionOptions wrong = Options("", "");
  wrong.passphrase = Secret("not the passphrase");
  EXPECT_FALSE(openLocalCompanion(Root(), std::move(wrong)).has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectClosed());
}

// The passphrase passes through the package's configuration on its way to
// the vault: no heap block that held it is freed unwiped, whether the open
// creates the vault, opens it, or refuses the passphrase.
TEST_F(LocalCompanionTest, NoCopyOfThePassphraseIsFreedUnwiped) {
  constexpr std::string_view kMarked = "marked passphrase 5c1e0b97d2";
  constexpr std::string_view kWrong = "wrong marked passphrase 8a40f3";
  {
    testkit::FreedMemoryWatch watch(base::AsBytes(kMarked));
    for (int i = 0; i < 2; ++i) {  // created, then opened
      localCompanionOptions o = Options("example.org", "Desk");
      o.passphrase = Secret(kMarked);
      auto running = ASSERT_VALUE(openLocalCompanion(Root(), std::move(o)));
      ASSERT_FALSE(running->Close());
    }
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
  testkit::FreedMemoryWatch watch(base::AsBytes(kWrong));
  localCompanionOptions o = Options("", "");
  o.passphrase = Secret(kWrong);
  EXPECT_FALSE(openLocalCompanion(Root(), std::move(o)).has_value());
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

// A vault whose first start ended after the vault was made: before its
// settings (none stored), or after them (another choice stored) but before
// the identity. The package is still at its first start: the realm and name
// are asked, the identity made, and stored settings kept.
TEST_F(LocalCompanionTest, AVaultWithoutIdentityIsStillTheFirstStart) {
  struct Case {
    const char* name;
    std::optional<cspcompanionrecords::Settings> stored;
    bool cooperative;
    std::uint64_t maximum;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, true, 2},
      {"settings stored", firstStartSettings(false, false), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = Root() + "/" + std::to_string(&c - cases);
    ASSERT_TRUE(fs::create_directory(root));
    ASSERT_NO_FATAL_FAILURE(testing_util::MakeVaultWithoutIdentity(root, kPassphrase, c.stored));
    EXPECT_FALSE(localVaultMissing(root));
    EXPECT_TRUE(localFirstStart(root));
    EXPECT_RESULT_ERROR(openLocalCompanion(root, Options("", "")),
                        cspcompanionrecords::ErrCompanionIdentityConfiguration);
    {
      auto running = ASSERT_VALUE(openLocalCompanion(root, Options("example.org", "Desk")));
      EXPECT_EQ(running->identity.DisplayName, "Desk");
      EXPECT_EQ(running->product->Settings().CooperativePilot, c.cooperative);
      EXPECT_EQ(running->product->Settings().MaximumAttachments, c.maximum);
      EXPECT_EQ(running->product->Settings().KeepWaiting, c.stored.has_value() ? false : true);
      ASSERT_FALSE(running->Close());
    }
    EXPECT_FALSE(localFirstStart(root));
    auto later = ASSERT_VALUE(openLocalCompanion(root, Options("", "")));
    EXPECT_EQ(later->identity.DisplayName, "Desk");
    EXPECT_EQ(later->product->Settings().MaximumAttachments, c.maximum);
  }
}

// A start killed after it placed the identity's record file, before the
// vault took it in: the file says identity, so the realm and name are not
// asked before the open; the open finds none and asks then.
TEST_F(LocalCompanionTest, AnIdentityTheVaultNeverTookInIsAskedForAfterTheOpen) {
  ASSERT_NO_FATAL_FAILURE(
      testing_util::MakeVaultWithoutIdentity(Root(), kPassphrase, firstStartSettings(true, true)));
  int asked = 0;
  auto asking = [&](base::Error answer, std::string realm, std::string name) {
    localCompanionOptions o = Options("", "");
    o.askNewIdentity = [&asked, answer, realm, name](std::string& r, std::string& n) {
      ++asked;
      r = realm;
      n = name;
      return answer;
    };
    return o;
  };
  const base::Error unanswered = base::Error::Fixed("not answered");
  struct Refused {
    const char* name;
    localCompanionOptions options;
    base::Error want;
  };
  Refused refused[] = {
      {"nobody to ask", Options("", ""), cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"the question unanswered", asking(unanswered, "", ""), unanswered},
      {"no name", asking({}, " example.org ", " "),
       cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"no realm", asking({}, "", "Desk"), cspcompanionrecords::ErrCompanionIdentityConfiguration},
      {"a name the binding refuses", asking({}, "example.org", std::string(129, 'n')),
       cspidentity::ErrBinding},
  };
  for (Refused& r : refused) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(testing_util::PlaceUnfinishedIdentityRecord(Root()));
    EXPECT_FALSE(localFirstStart(Root()));
    EXPECT_RESULT_ERROR(openLocalCompanion(Root(), std::move(r.options)), r.want);
    ASSERT_NO_FATAL_FAILURE(ExpectClosed());
  }
  EXPECT_EQ(asked, 4);

  ASSERT_NO_FATAL_FAILURE(testing_util::PlaceUnfinishedIdentityRecord(Root()));
  EXPECT_FALSE(localFirstStart(Root()));
  cspidentity::Binding made;
  {
    auto running = ASSERT_VALUE(openLocalCompanion(Root(), asking({}, " example.org ", " Desk ")));
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(running->identity.Realm.text(), "example.org");
    EXPECT_EQ(running->identity.DisplayName, "Desk");
    EXPECT_EQ(running->product->Settings().MaximumAttachments, 2u);
    made = running->identity;
    ASSERT_FALSE(running->Close());
  }
  // A stored identity is never asked for.
  auto later = ASSERT_VALUE(openLocalCompanion(Root(), asking({}, "other.example", "Other")));
  EXPECT_EQ(asked, 5);
  EXPECT_TRUE(later->identity.Equal(made));
}

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFirstStartKillEnv = "QS_LOCAL_COMPANION_FIRST_START_KILL";

// A start as the terminal commands make it: the realm and name are answered
// before the open when the package is at its first start, and when the open
// asks for them. Tells which of the two asked.
base::Result<std::unique_ptr<runningCompanion>> StartAsTheTerminalDoes(
    const std::string& root, int* askedBefore = nullptr, int* askedByTheOpen = nullptr) {
  localCompanionOptions options = Options("", "");
  if (localFirstStart(root)) {
    if (askedBefore) ++*askedBefore;
    options = Options("example.org", "Desk");
  }
  options.askNewIdentity = [askedByTheOpen](std::string& realm, std::string& name) -> base::Error {
    if (askedByTheOpen) ++*askedByTheOpen;
    realm = "example.org";
    name = "Desk";
    return {};
  };
  return openLocalCompanion(root, std::move(options));
}

// The child's half: "<root>:<n>"; a start that dies before the n-th file
// call, or exits with 0 once the companion opened and closed before it.
TEST(LocalCompanionFirstStartKill, Child) {
  const char* spec = std::getenv(kFirstStartKillEnv);
  if (spec == nullptr)
    GTEST_SKIP() << "run by LocalCompanionTest.AFirstStartKilledAnywhereReachesAnOpenCompanion";
  const std::string s(spec);
  const std::size_t colon = s.rfind(':');
  const std::string root = s.substr(0, colon);
  ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
  auto running = StartAsTheTerminalDoes(root);
  if (!running) std::_Exit(3);
  std::_Exit((*running)->Close() ? 4 : 0);
}

// The first start killed before its file calls: every one from the last
// before the vault's head is placed until the identity is stored (the
// first-start settings, the run directory, the identity's commit), and every
// kStride-th one before and after (the vault's create, the close), which
// the package's own kill test covers one by one. The next start opens the
// companion every time, with the identity and the settings a first start
// writes, and a later start finds them as they are.
TEST_F(LocalCompanionTest, AFirstStartKilledAnywhereReachesAnOpenCompanion) {
  constexpr long kStride = 8;
  bool completed = false, headSeen = false, identitySeen = false;
  long lastWithoutHead = 0, kills = 0, inWindow = 0;
  int askedBefore = 0, askedByTheOpen = 0;
  for (long n = 1; n < 4000 && !completed;) {
    SCOPED_TRACE(::testing::Message() << "killed before file call " << n);
    const std::string package = Root() + "/p" + std::to_string(n);
    ASSERT_TRUE(fs::create_directory(package));
    auto end = testkit::RunTestInChild("LocalCompanionFirstStartKill.Child", kFirstStartKillEnv,
                                       package + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    const bool headPlaced = fs::exists(package + "/data/vault/heads/vault-head.cbor");
    if (headPlaced && !headSeen && n > lastWithoutHead + 1) {
      // The stride passed the head: the calls skipped up to it come one by one.
      headSeen = true;
      fs::remove_all(package);
      n = lastWithoutHead + 1;
      continue;
    }
    if (!end->killed) {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      completed = true;
    } else {
      ++kills;
    }
    if (!headPlaced) lastWithoutHead = n;
    headSeen = headSeen || headPlaced;

    const int askedBeforeWas = askedBefore, askedByTheOpenWas = askedByTheOpen;
    cspidentity::Binding identity;
    {
      auto running = ASSERT_VALUE(StartAsTheTerminalDoes(package, &askedBefore, &askedByTheOpen));
      EXPECT_EQ(running->identity.Realm.text(), "example.org");
      EXPECT_EQ(running->identity.DisplayName, "Desk");
      const cspcompanionrecords::Settings settings = running->product->Settings();
      EXPECT_EQ(settings.Revision, 1u);
      EXPECT_TRUE(settings.KeepWaiting);
      EXPECT_TRUE(settings.CooperativePilot);
      EXPECT_EQ(settings.MaximumAttachments, 2u);
      identity = running->identity;
      ASSERT_FALSE(running->Close());
    }
    const bool asked = askedBefore != askedBeforeWas || askedByTheOpen != askedByTheOpenWas;
    EXPECT_LE((askedBefore - askedBeforeWas) + (askedByTheOpen - askedByTheOpenWas), 1);
    if (headPlaced && asked) ++inWindow;
    // Once a killed start stored the identity, every later one did.
    if (identitySeen) {
      EXPECT_FALSE(asked);
    }
    identitySeen = identitySeen || !asked;

    EXPECT_FALSE(localFirstStart(package));
    auto later = ASSERT_VALUE(openLocalCompanion(package, Options("", "")));
    EXPECT_TRUE(later->identity.Equal(identity));
    EXPECT_EQ(later->product->Settings().MaximumAttachments, 2u);
    ASSERT_FALSE(later->Close());
    fs::remove_all(package);
    n += headSeen && !identitySeen ? 1 : kStride;
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(identitySeen);
  // The settings and the identity are each committed in several file calls
  // after the head; between the identity's record file and its head, the
  // open asks.
  EXPECT_GE(inWindow, 8);
  EXPECT_GE(askedByTheOpen, 1);
  EXPECT_GT(kills, inWindow);
}
#endif

}  // namespace
}  // namespace commandbase
