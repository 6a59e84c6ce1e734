#include "companion/cspendpointcatalog/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "testkit/error_assert.h"

namespace cspendpointcatalog {
namespace {

// The known answers of testdata/vectors.py, computed from the record layouts.
std::map<std::string, std::string> Vectors() {
  std::ifstream in(std::string(qs_test::SourceRoot()) +
                   "/companion/cspendpointcatalog/testdata/vectors.txt");
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

const AttachmentID kA = [] {
  AttachmentID a;
  a.fill(0x11);
  return a;
}();
const BootGeneration kB = [] {
  BootGeneration b;
  b.fill(0x22);
  return b;
}();

Entry E(std::string name, std::string_view state = kStateAvailable,
        std::string_view reason = kReasonTransportRestored) {
  return Entry{std::move(name), std::string(state), std::string(reason)};
}

EventBody Body() {
  const std::vector<Entry> one = {E("companion")};
  EventBody b{1,
              std::string(kEventName),
              kA,
              kB,
              1,
              "companion",
              "available",
              "transport_restored",
              0,
              1,
              ASSERT_VALUE(catalogDigest(kA, kB, 1, one)),
              1700000000000};
  return b;
}

TEST(CatalogDigestTest, MatchesTheIndependentEncoder) {
  const auto v = Vectors();
  ASSERT_FALSE(v.empty());
  const auto empty = ASSERT_VALUE(catalogDigest(kA, kB, 0, {}));
  EXPECT_EQ(base::ToHex(empty), v.at("catalog_empty_v0"));
  EXPECT_NE(base::ToHex(empty), v.at("catalog_empty_array_v0"));
  const std::vector<Entry> two = {E("companion"), E("mobile", kStateDetached, kReasonUserPutAway)};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(catalogDigest(kA, kB, 2, two))), v.at("catalog_two_v2"));

  const EventBody body = Body();
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(body))), v.at("event1_body"));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(digestEvent(body))), v.at("event1_digest"));
}

TEST(CatalogDigestTest, RecordIdsAndConfirmationKeysMatchTheIndependentEncoder) {
  const auto v = Vectors();
  EXPECT_EQ(base::ToHex(catalogRecordID(kA, kB)), v.at("id_catalog"));
  EXPECT_EQ(base::ToHex(chunkRecordID(kA, kB, 3)), v.at("id_chunk3"));
  EXPECT_EQ(base::ToHex(lifecycleRecordID()), v.at("id_lifecycle"));
  EXPECT_EQ(base::ToHex(journalRecordID(kA, kB)), v.at("id_journal"));
  EXPECT_EQ(base::ToHex(cursorRecordID(kA, kB)), v.at("id_cursor"));
  const auto epoch = confirmationEpoch(kA, kB);
  EXPECT_EQ(base::ToHex(epoch), v.at("epoch"));
  const std::string key = ConfirmationIdempotencyKey(kA, kB, epoch, 5);
  EXPECT_EQ(key.size(), 69u);
  EXPECT_EQ(key, v.at("key5"));
  EXPECT_EQ(ConfirmationAckIdempotencyKey(kA, kB, epoch, 5), v.at("ack5"));
  EXPECT_EQ(base::ToHex(ConfirmationReceiptKeyDigest(key)), v.at("receipt_key5"));
}

TEST(CatalogDigestTest, StoredRecordsMatchTheIndependentEncoder) {
  const auto v = Vectors();
  const std::vector<Entry> one = {E("companion")};
  const Digest d1 = ASSERT_VALUE(catalogDigest(kA, kB, 1, one));
  vaultCatalogState state{std::string(kStateDomain),  kA,           kB, 1, 1, 1, d1, one,
                          {{0, 1, 1, 1700000000000}}, 1700000000000};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(state))), v.at("state_after_event1"));
  vaultEventChunk chunk{std::string(kChunkDomain),
                        kA,
                        kB,
                        0,
                        1,
                        {{{"companion", 1, 6, d1, 1700000000000}}},
                        std::nullopt,
                        false};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(chunk))), v.at("chunk_after_event1"));
  vaultLifecycleRegistry registry{std::string(kLifecycleDomain), kB, {{kA, false}}, 1700000000000};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(registry))), v.at("lifecycle_one"));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(retiredChunk(kA, kB, 2)))),
            v.at("chunk_retired_slot2"));

  // And they decode back exactly.
  vaultEventChunk decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(ASSERT_VALUE(cspwire::Marshal(chunk)), decoded));
  EXPECT_EQ(decoded.EventBatches, chunk.EventBatches);
  EXPECT_FALSE(decoded.InitialEntries.has_value());
}

TEST(CatalogDigestTest, EmptyStateAndJournalsMatchTheIndependentEncoder) {
  const auto v = Vectors();
  constexpr std::uint64_t kMS = 1700000000000;
  const vaultCatalogState empty = ASSERT_VALUE(newVaultCatalogState(kA, kB, kMS));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(empty))), v.at("state_empty"));

  vaultConfirmationJournal fresh = newConfirmationJournal(kMS, kA, kB);
  fresh.HighestReserved = 1;
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(marshalConfirmationJournal(fresh))), v.at("journal_new"));

  const auto epoch = confirmationEpoch(kA, kB);
  const Digest d1 = ASSERT_VALUE(catalogDigest(kA, kB, 1, {E("companion")}));
  std::array<std::uint8_t, 32> slot, operation;
  slot.fill(0x0C);
  operation.fill(0x0D);
  auto entry = [&](std::uint64_t seq, bool authoritative, std::uint64_t committed) {
    return vaultConfirmationEntry{
        seq,
        ConfirmationReceiptKeyDigest(ConfirmationIdempotencyKey(kA, kB, epoch, seq)),
        operation,
        slot,
        1,
        1,
        d1,
        std::string(kRouteDirectCompanion),
        true,
        authoritative,
        base::NullableBytes(base::ToBytes("{\"sequence\":" + std::to_string(seq) + "}")),
        committed};
  };
  vaultConfirmationJournal j = newConfirmationJournal(kMS + 12, kA, kB);
  j.HighestReserved = 7;
  j.Current = {entry(3, false, kMS + 10), entry(5, true, kMS + 11)};
  const auto& five = j.Current[1];
  j.LatestAuthority = vaultLatestConfirmationAuthority{
      5, five.ReceiptKeyDigest, operation, slot, 1, 1, d1, five.Route, true, kMS + 12};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(marshalConfirmationJournal(j))), v.at("journal_3_5"));
}

TEST(CatalogModelTest, EndpointNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Companion", false},
      {"my endpoint", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
      {"a_b-9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEndpointName(c.name), c.valid) << c.name;
}

TEST(CatalogModelTest, CatalogOrderAndBounds) {
  EXPECT_TRUE(sortedUniqueEntries({}));
  EXPECT_TRUE(sortedUniqueEntries({E("a"), E("ab"), E("b")}));
  EXPECT_FALSE(sortedUniqueEntries({E("b"), E("a")}));
  EXPECT_FALSE(sortedUniqueEntries({E("a"), E("a")}));
  EXPECT_FALSE(sortedUniqueEntries({E("a", "gone")}));
  std::vector<Entry> many;
  for (int i = 0; i < 65; ++i)
    many.push_back(
        E("e" + std::string(1, char('a' + i / 26)) + std::string(1, char('a' + i % 26))));
  EXPECT_FALSE(sortedUniqueEntries(many));
  many.pop_back();
  EXPECT_TRUE(sortedUniqueEntries(many));

  EXPECT_RESULT_ERROR(catalogDigest(kA, kB, 1, {E("b"), E("a")}), ErrCatalogBody);
  EXPECT_RESULT_ERROR(catalogDigest(AttachmentID{}, kB, 1, {}), ErrCatalogBody);
  EXPECT_RESULT_ERROR(catalogDigest(kA, BootGeneration{}, 1, {}), ErrCatalogBody);

  std::map<std::string, Entry> map = {{"mobile", E("mobile")}, {"b", E("b")}, {"ab", E("ab")}};
  const auto sorted = sortedEntries(map);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Endpoint, "ab");
  EXPECT_EQ(sorted[2].Endpoint, "mobile");
  // Any reason may go with any state.
  EXPECT_TRUE(E("x", kStateDetached, kReasonTransportRestored).Valid());
}

TEST(CatalogModelTest, EventBodyRules) {
  const struct {
    const char* what;
    std::function<void(EventBody&)> change;
    bool valid;
  } cases[] = {
      {"as built", [](EventBody&) {}, true},
      {"version 2", [](EventBody& b) { b.Version = 2; }, false},
      {"event name", [](EventBody& b) { b.Event = "changed"; }, false},
      {"zero attachment", [](EventBody& b) { b.AttachmentID = {}; }, false},
      {"zero boot", [](EventBody& b) { b.BootGeneration = {}; }, false},
      {"sequence 0", [](EventBody& b) { b.Sequence = 0; }, false},
      {"endpoint", [](EventBody& b) { b.Endpoint = "A"; }, false},
      {"state", [](EventBody& b) { b.State = "up"; }, false},
      {"reason", [](EventBody& b) { b.Reason = "why"; }, false},
      {"version wraps",
       [](EventBody& b) {
         b.PreviousCatalogVersion = UINT64_MAX;
         b.CatalogVersion = 0;
       },
       false},
      {"version skips", [](EventBody& b) { b.CatalogVersion = 2; }, false},
      {"zero digest", [](EventBody& b) { b.CatalogDigest = {}; }, false},
      {"emitted 0", [](EventBody& b) { b.EmittedAtUnixMS = 0; }, false},
      {"emitted 2^63", [](EventBody& b) { b.EmittedAtUnixMS = 1ULL << 63; }, false},
      {"emitted 1", [](EventBody& b) { b.EmittedAtUnixMS = 1; }, true},
      {"emitted 2^63-1", [](EventBody& b) { b.EmittedAtUnixMS = kMaxUnixMS; }, true},
      {"detached after restore", [](EventBody& b) { b.State = std::string(kStateDetached); }, true},
  };
  for (const auto& c : cases) {
    EventBody b = Body();
    c.change(b);
    if (c.valid) {
      EXPECT_FALSE(validateEventBody(b)) << c.what;
      EXPECT_TRUE(digestEvent(b)) << c.what;
    } else {
      EXPECT_ERROR(validateEventBody(b), ErrEventBody) << c.what;
      EXPECT_RESULT_ERROR(digestEvent(b), ErrEventBody) << c.what;
    }
  }
}

TEST(CatalogModelTest, AnyChangedFieldBreaksTheEventDigest) {
  Event e{Body(), {}};
  e.Digest = ASSERT_VALUE(digestEvent(e.Body));
  ASSERT_FALSE(validateEvent(e));
  const std::function<void(EventBody&)> changes[] = {
      [](EventBody& b) { b.Sequence = 2; },
      [](EventBody& b) { b.Endpoint = "mobile"; },
      [](EventBody& b) { b.State = std::string(kStateDegraded); },
      [](EventBody& b) { b.Reason = std::string(kReasonRevoked); },
      [](EventBody& b) { b.CatalogDigest[0] ^= 1; },
      [](EventBody& b) { b.EmittedAtUnixMS += 1; },
      [](EventBody& b) { b.AttachmentID[31] ^= 1; },
      [](EventBody& b) { b.Version = 0; },
  };
  for (const auto& change : changes) {
    Event changed = e;
    change(changed.Body);
    EXPECT_ERROR(validateEvent(changed), ErrEventDigest);
  }
  Event zeroDigest = e;
  zeroDigest.Digest = {};
  EXPECT_ERROR(validateEvent(zeroDigest), ErrEventDigest);
}

}  // namespace
}  // namespace cspendpointcatalog
