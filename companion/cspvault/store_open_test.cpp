// Create and the checked open: round trips, refusals, the clean-up of what
// the current generation does not reference, and a create that fails halfway.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/manual_clock.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/filenames.h"
#include "companion/cspvault/passphrase.h"
#include "companion/cspvault/store_testing.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace store_testing;

const RecordID kA = ID(0xa1);
const RecordID kB = ID(0xb2);
const RecordID kC = ID(0xc3);

// One vault for the whole suite: created, committed twice (an update and a
// delete in the second), opened once so that the clean-up has run, closed.
// Each case works on a copy.
class StoreOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new platform::ScratchDir;
    golden_ = *scratch_ / "golden";
    auto store = Store::Create(golden_, kPassphrase, base::WallTime::FromUnixMillis(1700000000000),
                               kNoWords);
    ASSERT_TRUE(store) << store.error();
    std::vector<Put> first;
    first.push_back(MakePut(kA, "alpha"));
    first.push_back(MakePut(kB, "beta", "audit_log", 3));
    first.push_back(MakePut(kC, "gamma"));
    ASSERT_FALSE(store->Commit(Tx(std::move(first))));
    oldHead_ = new std::string(ReadFile(golden_ + "/heads/vault-head.cbor"));
    std::vector<Put> second;
    second.push_back(MakePut(kA, "alpha two"));
    ASSERT_FALSE(store->Commit(Tx(std::move(second), {kC}, {Expect(*store, kA)})));
    shown_ = new Shown(Show(*store));
    header_ = new Header(store->Header());
    ASSERT_FALSE(store->Close());

    auto reopened = Store::Open(golden_, kPassphrase, kNoWords);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(Show(*reopened), *shown_);
    ASSERT_FALSE(reopened->Close());
  }
  static void TearDownTestSuite() {
    delete shown_;
    delete header_;
    delete oldHead_;
    delete scratch_;
  }

  std::string Copy() {
    std::string to = *scratch_ / ("copy" + std::to_string(copies_++));
    CopyTree(golden_, to);
    return to;
  }
  static std::string Only(const std::string& dir, std::string_view prefix) {
    for (const std::string& n : Names(dir))
      if (n.rfind(prefix, 0) == 0) return n;
    ADD_FAILURE() << "no " << prefix << " in " << dir;
    return {};
  }
  static std::string CheckFile(const std::string& root) {
    return Only(root + "/records", base::ToHex(HeaderCheckRecordID(header_->PackageID)));
  }

  static inline platform::ScratchDir* scratch_ = nullptr;
  static inline std::string golden_;
  static inline Shown* shown_ = nullptr;
  static inline Header* header_ = nullptr;
  static inline std::string* oldHead_ = nullptr;
  static inline int copies_ = 0;
};

TEST_F(StoreOpen, ReopenGivesBackRecordsDigestsAndHeader) {
  std::string root = Copy();
  auto store = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(Show(*store), *shown_);
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(store->Header())),
            ASSERT_VALUE(cspwire::Marshal(*header_)));
  EXPECT_FALSE(store->Header().Validate());
  auto [b, found] = store->Get(kB);
  ASSERT_TRUE(found);
  EXPECT_EQ(b.AAD.Purpose, Purpose("audit_log"));
  EXPECT_EQ(b.AAD.SchemaVersion, 3u);
  ManifestPlaintext m = store->Manifest();
  ASSERT_TRUE(m.Tombstones);
  ASSERT_EQ(m.Tombstones->size(), 1u);
  EXPECT_EQ(m.Tombstones->front().RecordID, base::NullableBytes(kC));

  // The root lock keeps every other opener out, before any key derivation.
  auto second = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "lock portable vault root: portable vault is already locked");
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyLocked));
  ASSERT_FALSE(store->Close());
}

TEST_F(StoreOpen, CreateStampsTheCreationTime) {
  base::ManualWallClock clock(base::WallTime::FromUnixMillis(1750000000123));
  auto store = Store::Create(*scratch_ / "fresh", kPassphrase, base::WallTime(), kNoWords,
                             StoreOptions{.wallClock = &clock});
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->Header().CreatedAtMS, 1750000000123u);
  ManifestPlaintext m = store->Manifest();
  EXPECT_EQ(m.TransactionGeneration, 1u);
  EXPECT_EQ(m.CommittedAtMS, 1750000000123u);
  ASSERT_TRUE(m.Entries && m.Tombstones) << "written as empty arrays, not null";
  EXPECT_TRUE(m.Entries->empty() && m.Tombstones->empty());
  Shown created = Show(*store);
  ASSERT_FALSE(store->Close());

  auto opened = Store::Open(*scratch_ / "fresh", kPassphrase, kNoWords);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Show(*opened), created);
  ASSERT_FALSE(opened->Close());

  auto early =
      Store::Create(*scratch_ / "early", kPassphrase, base::WallTime::FromUnixMillis(-5), kNoWords);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->Header().CreatedAtMS, 0u);
  EXPECT_EQ(early->Manifest().CommittedAtMS, 0u);
  ASSERT_FALSE(early->Close());
}

TEST_F(StoreOpen, WrongPassphraseChangesNoFile) {
  std::string root = Copy();
  auto before = Checksums(root);
  auto store = Store::Open(root, "incorrect horse battery staple", kNoWords);
  ASSERT_FALSE(store);
  EXPECT_TRUE(base::Is(store.error(), ErrOpenPassphraseOrHeaderCheck)) << store.error();
  EXPECT_EQ(Checksums(root), before);

  // Passphrase screening comes first of all.
  auto trivial =
      Store::Open(root, "correct horse battery staple", {{"Correct Horse Battery Staple"}});
  ASSERT_FALSE(trivial);
  EXPECT_TRUE(base::Is(trivial.error(), ErrPassphraseTrivial));
}

TEST_F(StoreOpen, CreateOverAnExistingVaultLeavesItUntouched) {
  std::string root = Copy();
  auto before = Checksums(root);
  auto store = Store::Create(root, kPassphrase, base::WallTime::FromUnixMillis(1), kNoWords);
  ASSERT_FALSE(store);
  EXPECT_EQ(std::string(store.error().Message()).rfind("publish portable vault header: ", 0), 0u)
      << store.error();
  EXPECT_EQ(platform::ErrnoOf(store.error()), EEXIST);
  EXPECT_EQ(Checksums(root), before);
}

// Each case damages a copy of the vault; the open refuses it with its own text.
TEST_F(StoreOpen, RefusesDamagedVaults) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> damage;
    base::Error want;        // matched with base::Is when set
    const char* wantPrefix;  // else the message starts with this
  };
  const std::string stage = ".qs-stage-0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"text file in records",
       [](const std::string& r) { WriteFile(r + "/records/notes.txt", "x"); },
       ErrMalformedRecordFileName, nullptr},
      {"text file in manifests",
       [](const std::string& r) { WriteFile(r + "/manifests/notes.txt", "x"); },
       ErrMalformedManifestFileName, nullptr},
      {"text file in heads", [](const std::string& r) { WriteFile(r + "/heads/notes.txt", "x"); },
       ErrMalformedHeadFileName, nullptr},
      {"upper-case staging name in records",
       [&](const std::string& r) {
         WriteFile(r + "/records/.qs-stage-0123456789ABCDEF0123456789abcdef", "x");
       },
       ErrMalformedRecordFileName, nullptr},
      {"two header checks",
       [](const std::string& r) {
         std::string check = CheckFile(r);
         std::string other = check.substr(0, 67) + std::string(64, 'e') + ".vrec";
         WriteFile(r + "/records/" + other, ReadFile(r + "/records/" + check));
       },
       ErrMultipleHeaderChecks, nullptr},
      {"header check missing",
       [](const std::string& r) { std::filesystem::remove(r + "/records/" + CheckFile(r)); },
       ErrHeaderCheckMissing, nullptr},
      {"header check changed",
       [](const std::string& r) {
         std::string path = r + "/records/" + CheckFile(r);
         std::string bytes = ReadFile(path);
         bytes[bytes.size() - 3] ^= 1;
         WriteFile(path, bytes);
       },
       ErrOpenPassphraseOrHeaderCheck, nullptr},
      {"head MAC changed",
       [](const std::string& r) {
         std::string path = r + "/heads/vault-head.cbor";
         std::string bytes = ReadFile(path);
         bytes.back() ^= 1;
         WriteFile(path, bytes);
       },
       ErrHeadMAC, nullptr},
      {"manifest changed",
       [](const std::string& r) {
         std::string path = r + "/manifests/" + Names(r + "/manifests").front();
         std::string bytes = ReadFile(path);
         bytes[bytes.size() - 3] ^= 1;
         WriteFile(path, bytes);
       },
       ErrRecordAuthentication, nullptr},
      {"older head whose manifest is gone",
       [](const std::string& r) { WriteFile(r + "/heads/vault-head.cbor", *oldHead_); },
       {},
       "read active portable vault manifest: "},
      {"record missing",
       [](const std::string& r) {
         std::filesystem::remove(r + "/records/" + Only(r + "/records", base::ToHex(kA)));
       },
       {},
       "read active portable vault record: "},
      {"record changed",
       [](const std::string& r) {
         std::string path = r + "/records/" + Only(r + "/records", base::ToHex(kB));
         std::string bytes = ReadFile(path);
         bytes[bytes.size() - 3] ^= 1;
         WriteFile(path, bytes);
       },
       ErrActiveRecord, nullptr},
      {"a subdirectory in records",
       [&](const std::string& r) { std::filesystem::create_directory(r + "/records/" + stage); },
       ErrFileType, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = Copy();
    c.damage(root);
    auto store = Store::Open(root, kPassphrase, kNoWords);
    ASSERT_FALSE(store);
    if (c.want) {
      EXPECT_TRUE(base::Is(store.error(), c.want)) << store.error();
    } else {
      EXPECT_EQ(std::string(store.error().Message()).rfind(c.wantPrefix, 0), 0u) << store.error();
    }
  }
}

TEST_F(StoreOpen, OutdatedManifestSchemaRequiresAReset) {
  std::string root = Copy();
  auto header = DecodeHeader(base::AsBytes(ReadFile(root + "/vault-header.cbor")));
  ASSERT_TRUE(header);
  auto pass = NormalizePassphrase(kPassphrase, kNoWords);
  ASSERT_TRUE(pass) << pass.error();
  auto keys = DeriveKeys(pass->view(), *header);
  ASSERT_TRUE(keys);

  // The same manifest content, sealed as schema version 1 at the next
  // generation, and a head naming it.
  ManifestPlaintext m;
  m.Domain = std::string(kManifestDomain);
  m.PackageID = header->PackageID;
  m.TransactionGeneration = shown_->generation + 1;
  m.PreviousHeadDigest = base::NullableBytes(shown_->headDigest);
  m.Entries = std::vector<ManifestEntry>{};
  m.CommittedAtMS = 1;
  RecordAAD aad{std::string(kRecordDomain),
                1,
                header->PackageID,
                base::NullableBytes(ManifestRecordID(header->PackageID)),
                kPurposeManifest,
                1,
                m.TransactionGeneration,
                base::NullableBytes(shown_->manifestDigest),
                1};
  auto sealed = keys->EncryptRecord(aad, ASSERT_VALUE(cspwire::Marshal(m)));
  ASSERT_TRUE(sealed) << sealed.error();
  WriteFile(root + "/manifests/" +
                ASSERT_VALUE(manifestFileName(m.TransactionGeneration, sealed->CommittedDigest)),
            base::AsString(sealed->Encoded));
  HeadBody body{std::string(kHeadDomain),
                header->PackageID,
                m.TransactionGeneration,
                base::NullableBytes(sealed->CommittedDigest),
                base::NullableBytes(shown_->headDigest),
                1};
  auto head = keys->SignHead(body);
  ASSERT_TRUE(head);
  WriteFile(root + "/heads/vault-head.cbor", base::AsString(head->Encoded));

  auto store = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_FALSE(store);
  EXPECT_TRUE(base::Is(store.error(), ErrResetRequired)) << store.error();
}

TEST_F(StoreOpen, RemovesWhatTheGenerationDoesNotReference) {
  std::string root = Copy();
  const std::string stage = ".qs-stage-0123456789abcdef0123456789abcdef";
  for (const char* dir : {"/records/", "/manifests/", "/heads/"})
    WriteFile(root + dir + stage, "x");
  std::string a = Only(root + "/records", base::ToHex(kA));
  std::string stale = a.substr(0, 65) + "7" + a.substr(66);  // a well-formed, unreferenced name
  WriteFile(root + "/records/" + stale, ReadFile(root + "/records/" + a));
  std::string oldManifest = "1-" + std::string(64, 'a') + ".vmanifest";
  WriteFile(root + "/manifests/" + oldManifest, "x");
  const auto recordsBefore = Names(root + "/records").size();

  // "heads" is flushed before the first removal: the head just opened must be
  // durable before the generation it replaced goes.
  auto io = std::make_shared<HookedRootIO>(root);
  std::vector<std::string> syncedAtFirstRemoval;
  io->onRemove = [&](std::string_view, std::string_view) {
    if (syncedAtFirstRemoval.empty()) syncedAtFirstRemoval = io->synced();
    return base::Error();
  };
  auto store = openWithRootIO(root, io, kPassphrase, kNoWords);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(Show(*store), *shown_);
  EXPECT_EQ(syncedAtFirstRemoval, std::vector<std::string>{"heads"});
  EXPECT_EQ(Names(root + "/records").size(), recordsBefore - 2);
  EXPECT_EQ(Names(root + "/records").size(), 3u) << "header check, A, B";
  EXPECT_EQ(Names(root + "/manifests").size(), 1u);
  EXPECT_EQ(Names(root + "/heads"), std::vector<std::string>{"vault-head.cbor"})
      << "the staging file in heads went too";
  ASSERT_FALSE(store->Close());
}

TEST_F(StoreOpen, FailedCleanUpRefusesTheOpenAndReleasesTheLock) {
  std::string root = Copy();
  WriteFile(root + "/records/.qs-stage-0123456789abcdef0123456789abcdef", "x");
  auto io = std::make_shared<HookedRootIO>(root);
  io->onRemove = [](std::string_view, std::string_view) { return InjectedError(); };
  auto store = openWithRootIO(root, io, kPassphrase, kNoWords);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "clean portable vault unreachable files");
  EXPECT_TRUE(base::Is(store.error(), ErrCleanUnreachable));
  EXPECT_EQ(platform::ErrnoOf(store.error()), ENOSPC) << "the cause stays matchable";
  EXPECT_TRUE(pathVaultRootIO(root).lock()) << "the root lock was released";
}

// A home folder reached through a symbolic link: the vault below it is
// created, committed to and opened again.
TEST_F(StoreOpen, AVaultUnderALinkedHomeOpens) {
  ASSERT_EQ(::mkdir((*scratch_ / "real-home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real-home", (*scratch_ / "linked-home").c_str()), 0);
  const std::string root = *scratch_ / "linked-home/vault";
  auto created = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->Commit(Tx(Puts(MakePut(kA, "under a link")))));
  ASSERT_FALSE(created->Close());
  auto opened = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Text(opened->Get(kA).first), "under a link");
  ASSERT_FALSE(opened->Close());
}

// Only a root that a create left unfinished is cleaned: one with a head, or
// with any file that a finished vault could hold, is never touched.
TEST_F(StoreOpen, OnlyAnUnfinishedCreateIsCleanedUp) {
  // What a create leaves when it stops before the head: made by failing the
  // head's publication after a create that cleans nothing up (a fake of the
  // failure whose own clean-up also failed).
  auto Unfinished = [&](const std::string& root) {
    auto io = std::make_shared<HookedRootIO>(root);
    io->onPublish = [](int step, bool, std::string_view, std::string_view) {
      return step == 4 ? InjectedError() : base::Error();
    };
    io->onRemove = [](std::string_view, std::string_view) { return InjectedError(); };
    ASSERT_FALSE(
        createWithRootIO(root, io, kPassphrase, base::WallTime::FromUnixMillis(1), kNoWords));
    ASSERT_EQ(CountFiles(root, "manifests"), 1u);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> make;
  };
  const Case kept[] = {
      {"a finished vault whose head was lost",
       [&](const std::string& r) {
         CopyTree(golden_, r);
         std::filesystem::remove(r + "/heads/vault-head.cbor");
       }},
      {"a head that is not valid",
       [&](const std::string& r) {
         Unfinished(r);
         WriteFile(r + "/heads/vault-head.cbor", "x");
       }},
      {"a text file in records",
       [&](const std::string& r) {
         Unfinished(r);
         WriteFile(r + "/records/notes.txt", "x");
       }},
      {"a record of another id",
       [&](const std::string& r) {
         Unfinished(r);
         WriteFile(r + "/records/" + std::string(64, 'a') + "-1-" + std::string(64, 'b') + ".vrec",
                   "x");
       }},
      {"a manifest of generation 2",
       [&](const std::string& r) {
         Unfinished(r);
         WriteFile(r + "/manifests/2-" + std::string(64, 'c') + ".vmanifest", "x");
       }},
      {"a header that does not decode",
       [&](const std::string& r) {
         Unfinished(r);
         std::filesystem::remove(r + "/vault-header.cbor");
         WriteFile(r + "/vault-header.cbor", "not a header");
       }},
  };
  int n = 0;
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    const std::string root = *scratch_ / ("kept-" + std::to_string(++n));
    c.make(root);
    const auto before = Checksums(root);
    auto opened = Store::Open(root, kPassphrase, kNoWords);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(base::Is(opened.error(), ErrIncompleteVault)) << opened.error();
    auto created = Store::Create(root, kPassphrase, base::WallTime::FromUnixMillis(1), kNoWords);
    ASSERT_FALSE(created);
    EXPECT_EQ(platform::ErrnoOf(created.error()), EEXIST) << created.error();
    EXPECT_EQ(Checksums(root), before);
  }

  // The unfinished create itself: the open says so and changes nothing; a
  // create removes exactly its files, staging leftovers included.
  const std::string root = *scratch_ / "unfinished";
  Unfinished(root);
  const std::string stage = "/.qs-stage-0123456789abcdef0123456789abcdef";
  for (const char* dir : {"/records", "/manifests", "/heads"}) WriteFile(root + dir + stage, "x");
  const auto before = Checksums(root);
  auto opened = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "portable vault was never completely created");
  EXPECT_EQ(Checksums(root), before);
  auto created = Store::Create(root, kPassphrase, base::WallTime::FromUnixMillis(2), kNoWords);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->Header().CreatedAtMS, 2u);
  for (const char* dir : {"records", "manifests", "heads"})
    EXPECT_EQ(CountFiles(root, dir), 1u) << dir;
  ASSERT_FALSE(created->Close());
  auto reopened = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_FALSE(reopened->Close());
}

// A create that fails after publishing files removes them again, so the root
// can be created anew; a file it did not publish is never touched.
TEST_F(StoreOpen, FailedCreateRemovesWhatItPublished) {
  const std::string root = *scratch_ / "halfway";
  struct Case {
    int step;
    bool after;
    const char* prefix;
  };
  const Case cases[] = {
      {1, false, "publish portable vault header: "},
      {1, true, "publish portable vault header: "},
      {2, false, "publish portable vault header check: "},
      {2, true, "publish portable vault header check: "},
      {3, false, "publish initial portable vault manifest: "},
      {3, true, "publish initial portable vault manifest: "},
      {4, false, "publish initial portable vault head: "},
      {4, true, "publish initial portable vault head: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << (c.after ? " after" : " before"));
    auto io = std::make_shared<HookedRootIO>(root);
    io->onPublish = [&](int step, bool after, std::string_view, std::string_view) {
      if (step != c.step || after != c.after) return base::Error();
      return after ? UnflushedError() : InjectedError();
    };
    auto store =
        createWithRootIO(root, io, kPassphrase, base::WallTime::FromUnixMillis(1), kNoWords);
    ASSERT_FALSE(store);
    EXPECT_EQ(std::string(store.error().Message()).rfind(c.prefix, 0), 0u) << store.error();
    EXPECT_EQ(Names(root),
              (std::vector<std::string>{"heads", "manifests", "records", "vault.lock"}));
    for (const char* dir : {"records", "manifests", "heads"}) EXPECT_EQ(CountFiles(root, dir), 0u);
  }
  auto store = Store::Create(root, kPassphrase, base::WallTime::FromUnixMillis(1), kNoWords);
  ASSERT_TRUE(store) << store.error();
  ASSERT_FALSE(store->Close());
}

}  // namespace
}  // namespace cspvault
