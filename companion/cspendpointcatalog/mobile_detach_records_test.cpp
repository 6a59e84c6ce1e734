// The mobile detach records: their encodings and identifiers against an
// independent encoder, and the validators' rules in order.
#include <gtest/gtest.h>

#include <fstream>

#include "companion/cspendpointcatalog/mobile_detach_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

std::map<std::string, std::string> Vectors() {
  std::ifstream in(std::string(qs_test::SourceRoot()) +
                   "/companion/cspendpointcatalog/testdata/mobile_detach_vectors.txt");
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}

std::string Hex(base::ByteView b) { return base::ToHex(b); }

MobileDetachTarget Target(std::uint8_t attachment, std::uint64_t sequence) {
  return MobileDetachTarget{Filled<32>(attachment), Filled<16>(0x22), Filled<32>(0x44), 7, 3,
                            Filled<32>(0x55),       Filled<32>(0x66), sequence};
}

constexpr std::uint64_t kT = 1700000000000;

MobileDetachStateRecord PendingState() {
  std::vector<MobileDetachTarget> targets{Target(0x11, 5), Target(0x12, 9)};
  return MobileDetachStateRecord{std::string(kMobileDetachStateDomain),
                                 std::string(kMobileDetachCleanupPending),
                                 Filled<16>(0x22),
                                 Filled<32>(0x33),
                                 targets,
                                 TESTKIT_MUST(MobileDetachTargetDigest(targets)),
                                 1,
                                 kT,
                                 1,
                                 0};
}

MobileDetachAuditIndex OneDetachIndex() {
  const auto attempt = Filled<32>(0x33);
  MobileDetachAuditIndex index{
      std::string(kMobileDetachAuditIndexDomain),
      1,
      {{MobileDetachAuditRecordID(attempt, kDetachCommitted), attempt,
        std::string(kDetachCommitted), std::string(kAuditCommitted), kT,
        kT + kMobileDetachRetentionMS},
       {MobileDetachAuditRecordID(attempt, kCleanupCompleted), attempt,
        std::string(kCleanupCompleted), std::string(kAuditReserved), 0, 0}}};
  SortMobileDetachAuditEntries(index.Entries);
  return index;
}

TEST(MobileDetachRecords, MatchTheIndependentEncoder) {
  const auto v = Vectors();
  ASSERT_FALSE(v.empty());
  const auto attempt = Filled<32>(0x33);
  EXPECT_EQ(Hex(MobileDetachStateRecordID()), v.at("id_state"));
  EXPECT_EQ(Hex(MobileDetachAuditIndexRecordID()), v.at("id_index"));
  EXPECT_EQ(Hex(MobileDetachAuditRecordID(attempt, kDetachCommitted)), v.at("id_audit_detach"));
  EXPECT_EQ(Hex(MobileDetachAuditRecordID(attempt, kCleanupCompleted)), v.at("id_audit_cleanup"));
  EXPECT_EQ(Hex(MobileDetachConsumptionRecordID(Filled<32>(0x11), Filled<16>(0x22))),
            v.at("id_consumption"));
  EXPECT_EQ(Hex(ASSERT_VALUE(MobileDetachTargetDigest({}))), v.at("digest_empty"));

  const MobileDetachStateRecord state = PendingState();
  EXPECT_EQ(Hex(state.TargetDigest), v.at("digest_two"));
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(state))), v.at("state_pending"));
  MobileDetachAuditRecord audit{std::string(kMobileDetachAuditDomain),
                                attempt,
                                Filled<16>(0x22),
                                std::string(kDetachCommitted),
                                state.TargetDigest,
                                kT};
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(audit))), v.at("audit_detach"));
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(OneDetachIndex()))), v.at("index_one_detach"));
  MobileDetachConsumptionRecord c{std::string(kMobileDetachConsumptionDomain),
                                  Filled<32>(0x11),
                                  Filled<16>(0x22),
                                  5,
                                  attempt,
                                  state.TargetDigest,
                                  kT};
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(c))), v.at("consumption"));

  // And back: the exact decoder takes what the other encoder wrote.
  MobileDetachStateRecord decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v.at("state_pending")), decoded));
  EXPECT_EQ(decoded, state);
  MobileDetachAuditIndex index;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v.at("index_one_detach")), index));
  EXPECT_EQ(index, OneDetachIndex());
}

TEST(MobileDetachRecords, TargetSets) {
  const std::uint64_t kMax53 = 9007199254740991ULL;
  auto with = [](std::function<void(MobileDetachTarget&)> change) {
    MobileDetachTarget t = Target(0x11, 1);
    change(t);
    return std::vector<MobileDetachTarget>{t};
  };
  struct Case {
    const char* name;
    std::vector<MobileDetachTarget> set;
    bool allowEmpty;
    bool valid;
  } cases[] = {
      {"empty allowed", {}, true, true},
      {"empty not allowed", {}, false, false},
      {"two ascending", {Target(0x11, 1), Target(0x12, 1)}, false, true},
      {"descending", {Target(0x12, 1), Target(0x11, 1)}, false, false},
      {"same attachment twice", {Target(0x11, 1), Target(0x11, 2)}, false, false},
      {"three", {Target(0x11, 1), Target(0x12, 1), Target(0x13, 1)}, false, false},
      {"zero attachment", with([](auto& t) { t.AttachmentID = {}; }), false, false},
      {"zero boot", with([](auto& t) { t.BootGeneration = {}; }), false, false},
      {"zero slot", with([](auto& t) { t.ChannelSlotID = {}; }), false, false},
      {"channel generation 0", with([](auto& t) { t.ChannelGeneration = 0; }), false, false},
      {"channel generation 2^53", with([&](auto& t) { t.ChannelGeneration = kMax53 + 1; }), false,
       false},
      {"catalog version 0", with([](auto& t) { t.CatalogVersion = 0; }), false, true},
      {"catalog version 2^53", with([&](auto& t) { t.CatalogVersion = kMax53 + 1; }), false, false},
      {"zero catalog digest", with([](auto& t) { t.CatalogDigest = {}; }), false, false},
      {"zero epoch", with([](auto& t) { t.ConfirmationEpoch = {}; }), false, false},
      {"sequence 0", with([](auto& t) { t.ConfirmationSequence = 0; }), false, false},
      {"sequence 2^53 - 1", with([&](auto& t) { t.ConfirmationSequence = kMax53; }), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validMobileDetachTargets(c.set, c.allowEmpty), c.valid) << c.name;
    if (c.allowEmpty || c.set.empty()) continue;
    if (!c.valid) {
      EXPECT_RESULT_ERROR(MobileDetachTargetDigest(c.set), ErrMobileTargetSet) << c.name;
    }
  }
}

TEST(MobileDetachRecords, StateRecordRulesInOrder) {
  auto with = [](std::function<void(MobileDetachStateRecord&)> change) {
    MobileDetachStateRecord s = PendingState();
    change(s);
    return s;
  };
  auto retarget = [](MobileDetachStateRecord& s, std::vector<MobileDetachTarget> t) {
    s.Targets = std::move(t);
    s.TargetDigest = TESTKIT_MUST(MobileDetachTargetDigest(s.Targets));
  };
  struct Case {
    const char* name;
    MobileDetachStateRecord state;
    base::Error want;
  } cases[] = {
      {"valid pending", PendingState(), base::Error()},
      {"domain", with([](auto& s) { s.Domain = "other"; }), ErrMobileState},
      {"zero attempt", with([](auto& s) { s.AttemptID = {}; }), ErrMobileState},
      {"generation 0", with([](auto& s) { s.StateGeneration = 0; }), ErrMobileState},
      {"cleanup version 2", with([](auto& s) { s.CleanupVersion = 2; }), ErrMobileState},
      {"targets descending", with([](auto& s) { std::swap(s.Targets[0], s.Targets[1]); }),
       ErrMobileState},
      {"digest", with([](auto& s) { s.TargetDigest[0] ^= 1; }), ErrMobileTargetDigest},
      {"target of another boot", with([&](auto& s) {
         auto t = s.Targets;
         t[1].BootGeneration = Filled<16>(0x23);
         retarget(s, t);
       }),
       ErrMobileTargetBoot},
      {"open with bit 1", with([](auto& s) {
         s.State = kMobileDetachOpen;
         s.CleanupBitmap = 1;
       }),
       ErrMobileOpenCleanupBits},
      {"open without time", with([](auto& s) {
         s.State = kMobileDetachOpen;
         s.CommittedAtMS = 0;
       }),
       ErrMobileOpenCleanupBits},
      {"returning without targets", with([&](auto& s) {
         s.State = kMobileDetachReturning;
         s.CleanupBitmap = 15;
         retarget(s, {});
       }),
       base::Error()},
      {"returning with bitmap 7", with([](auto& s) {
         s.State = kMobileDetachReturning;
         s.CleanupBitmap = 7;
       }),
       ErrMobileClosedState},
      {"detached without targets", with([&](auto& s) {
         s.State = kMobileDetachDetached;
         s.CleanupBitmap = 15;
         retarget(s, {});
       }),
       ErrMobileClosedState},
      {"detached", with([](auto& s) {
         s.State = kMobileDetachDetached;
         s.CleanupBitmap = 15;
       }),
       base::Error()},
      {"pending without targets", with([&](auto& s) { retarget(s, {}); }), ErrMobilePendingState},
      {"pending with bitmap 15", with([](auto& s) { s.CleanupBitmap = 15; }),
       ErrMobilePendingState},
      {"pending with bitmap 5", with([](auto& s) { s.CleanupBitmap = 5; }), ErrMobilePendingState},
      {"pending with bitmap 7", with([](auto& s) { s.CleanupBitmap = 7; }), base::Error()},
      {"unknown state", with([](auto& s) { s.State = "CLOSING"; }), ErrMobileStateToken},
  };
  for (const Case& c : cases) EXPECT_ERROR(ValidateMobileDetachState(c.state), c.want) << c.name;
}

TEST(MobileDetachRecords, AuditIndexRules) {
  auto with = [](std::function<void(MobileDetachAuditIndex&)> change) {
    MobileDetachAuditIndex i = OneDetachIndex();
    change(i);
    return i;
  };
  auto entries = [](std::size_t n) {
    MobileDetachAuditIndex index{std::string(kMobileDetachAuditIndexDomain), 1, {}};
    for (std::size_t k = 0; k < n; ++k) {
      auto attempt = Filled<32>(0x40);
      attempt[0] = static_cast<std::uint8_t>(k);
      index.Entries.push_back({MobileDetachAuditRecordID(attempt, kReturnOpened), attempt,
                               std::string(kReturnOpened), std::string(kAuditReserved), 0, 0});
    }
    SortMobileDetachAuditEntries(index.Entries);
    return index;
  };
  auto committed = [](MobileDetachAuditIndex& i) -> MobileDetachAuditIndexEntry& {
    return i.Entries[0].Status == kAuditCommitted ? i.Entries[0] : i.Entries[1];
  };
  struct Case {
    const char* name;
    MobileDetachAuditIndex index;
    std::uint64_t generation;
    base::Error want;
  } cases[] = {
      {"valid", OneDetachIndex(), 1, base::Error()},
      {"empty", with([](auto& i) { i.Entries.clear(); }), 1, base::Error()},
      {"64 entries", entries(64), 1, base::Error()},
      {"65 entries", entries(65), 1, ErrMobileAuditIndex},
      {"generation differs from the record's", OneDetachIndex(), 2, ErrMobileAuditIndex},
      {"domain", with([](auto& i) { i.Domain = "x"; }), 1, ErrMobileAuditIndex},
      {"descending", with([](auto& i) { std::swap(i.Entries[0], i.Entries[1]); }), 1,
       ErrMobileAuditIndexEntry},
      {"repeated", with([](auto& i) { i.Entries[1] = i.Entries[0]; }), 1, ErrMobileAuditIndexEntry},
      {"id of another transition",
       with([](auto& i) { i.Entries[0].Transition = std::string(kReturnOpened); }), 1,
       ErrMobileAuditIndexEntry},
      {"unknown transition", with([](auto& i) { i.Entries[0].Transition = "X"; }), 1,
       ErrMobileAuditIndexEntry},
      {"retention one millisecond off",
       with([&](auto& i) { committed(i).RetentionNotBeforeMS += 1; }), 1, ErrMobileAuditRetention},
      {"committed without time", with([&](auto& i) {
         committed(i).CommittedAtMS = 0;
         committed(i).RetentionNotBeforeMS = kMobileDetachRetentionMS;
       }),
       1, ErrMobileAuditRetention},
      {"retention beyond 2^63 - 1", with([&](auto& i) {
         committed(i).CommittedAtMS = kMaxMobileDetachTime - kMobileDetachRetentionMS + 1;
         committed(i).RetentionNotBeforeMS = committed(i).CommittedAtMS + kMobileDetachRetentionMS;
       }),
       1, ErrMobileAuditRetention},
      {"reserved with a time", with([&](auto& i) {
         auto& r = i.Entries[0].Status == kAuditReserved ? i.Entries[0] : i.Entries[1];
         r.CommittedAtMS = kT;
       }),
       1, ErrMobileReservedTime},
      {"unknown status", with([&](auto& i) { committed(i).Status = "pending"; }), 1,
       ErrMobileAuditStatus},
  };
  for (const Case& c : cases)
    EXPECT_ERROR(ValidateMobileDetachAuditIndex(c.index, c.generation), c.want) << c.name;
}

TEST(MobileDetachRecords, AuditAndConsumptionRules) {
  const auto attempt = Filled<32>(0x33);
  const MobileDetachAuditRecord audit{
      std::string(kMobileDetachAuditDomain), attempt,          Filled<16>(0x22),
      std::string(kCleanupCompleted),        Filled<32>(0x55), kT};
  EXPECT_FALSE(ValidateMobileDetachAudit(audit));
  for (auto change : std::vector<std::function<void(MobileDetachAuditRecord&)>>{
           [](auto& a) { a.TargetDigest = {}; }, [](auto& a) { a.CommittedAtMS = 0; },
           [](auto& a) { a.Transition = "DETACHED"; }, [](auto& a) { a.BootGeneration = {}; }}) {
    MobileDetachAuditRecord a = audit;
    change(a);
    EXPECT_ERROR(ValidateMobileDetachAudit(a), ErrMobileAuditRecord);
  }

  const MobileDetachConsumptionRecord c{std::string(kMobileDetachConsumptionDomain),
                                        Filled<32>(0x11),
                                        Filled<16>(0x22),
                                        5,
                                        attempt,
                                        Filled<32>(0x55),
                                        kT};
  struct Case {
    const char* name;
    std::function<void(MobileDetachConsumptionRecord&)> change;
    bool valid;
  } cases[] = {
      {"valid", [](auto&) {}, true},
      {"nothing consumed yet",
       [](auto& r) {
         r.DetachConsumedThrough = 0;
         r.LastCommittedAttemptID = {};
         r.LastTargetDigest = {};
       },
       true},
      {"consumed without attempt", [](auto& r) { r.LastCommittedAttemptID = {}; }, false},
      {"consumed without digest", [](auto& r) { r.LastTargetDigest = {}; }, false},
      {"nothing consumed with attempt",
       [](auto& r) {
         r.DetachConsumedThrough = 0;
         r.LastTargetDigest = {};
       },
       false},
      {"sequence 2^53", [](auto& r) { r.DetachConsumedThrough = 9007199254740992ULL; }, false},
      {"no time", [](auto& r) { r.UpdatedAtMS = 0; }, false},
  };
  for (const Case& k : cases) {
    MobileDetachConsumptionRecord r = c;
    k.change(r);
    EXPECT_EQ(!ValidateMobileDetachConsumption(r), k.valid) << k.name;
  }
}

TEST(MobileDetachRecords, CleanupPrefixes) {
  for (std::uint64_t b = 0; b < 17; ++b) {
    const bool prefix = b == 0 || b == 1 || b == 3 || b == 7 || b == 15;
    EXPECT_EQ(validMobileDetachCleanupPrefix(b), prefix) << b;
  }
  EXPECT_EQ(cleanupPrefixNext(0), 0u);
  EXPECT_EQ(cleanupPrefixNext(1), 1u);
  EXPECT_EQ(cleanupPrefixNext(3), 2u);
  EXPECT_EQ(cleanupPrefixNext(7), 3u);
  EXPECT_EQ(cleanupPrefixNext(15), std::nullopt);
  EXPECT_EQ(cleanupPrefixNext(5), std::nullopt);
}

}  // namespace
}  // namespace cspendpointcatalog
