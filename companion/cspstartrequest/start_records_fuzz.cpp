// Arbitrary bytes as the stored start request records and the operation
// reference. The first byte picks the reader: 0 a start record, 1 an owner's
// quota record, 2 an operation reference text; the rest is the input.
// Properties:
//   - whatever decodes exactly re-encodes to the same bytes;
//   - a valid start record keeps its state machine: one event per version,
//     the last event's state is the record's, an approval exactly when the
//     effective options are set (and then valid), a failure code exactly on
//     a failure end; its request's digest is that of its request;
//   - a valid quota lists 1 to its limit (at most 32) entries of 32-byte keys
//     and 16-byte identifiers in strictly ascending key order;
//   - an accepted reference is the text form of the identifier it read.
//
// A start record's request carries the digest of its own fields, which a
// mutation almost never keeps, so a decoded record is also checked once more
// with that digest made right: that copy reaches the record's other rules,
// and a record that was valid already is unchanged by it.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspstartrequest/records.h"
#include "companion/cspstartrequest/records_testing.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspvault/format.h"
#include "companion/cspwire/cbor.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspstartrequest;
using fuzzsupport::Require;

constexpr std::uint8_t kStart = 0, kQuota = 1, kReference = 2;

template <typename T>
bool DecodeSame(base::ByteView input, T& record) {
  if (cspwire::UnmarshalExact(input, record)) return false;
  auto again = cspwire::Marshal(record);
  Require(again && base::Bytes(input.begin(), input.end()) == *again,
          "decoded record encodes to other bytes");
  return true;
}

// The record with its request's digest that of its request.
Record Bound(Record r) {
  if (auto digest = requestDigest(r.Request))
    r.Request.CanonicalRequestDigest = base::NullableBytes(base::ByteView(*digest));
  return r;
}

void CheckValidRecord(const Record& r) {
  Require(r.Version == r.Events.size() && !r.Events.empty() && r.Events.back().State == r.State,
          "one event per version, the last one the record's state");
  const bool approved = std::any_of(r.Events.begin(), r.Events.end(),
                                    [](const Event& e) { return e.State == kApproved; });
  Require(r.HasEffective == approved && (!approved || validateOptions(r.Effective)),
          "effective options exactly after an approval");
  const bool failure = terminalState(r.State) && r.State != kConnected;
  Require(failure ? validCode(r.FailureCode) : r.FailureCode.empty(),
          "a failure code exactly on a failure end");
  auto digest = requestDigest(r.Request);
  Require(digest && std::ranges::equal(*digest, r.Request.CanonicalRequestDigest.view()),
          "the request's digest is its own");
  Require(cloneRecord(r) == r, "a copy is equal");
}

void StartRecord(base::ByteView input) {
  Record r;
  if (!DecodeSame(input, r)) return;
  const bool valid = validateRecord(r);
  const Record bound = Bound(r);
  const bool boundValid = validateRecord(bound);
  if (valid) Require(boundValid && bound == r, "a valid record is already bound");
  if (boundValid) CheckValidRecord(bound);
}

void Quota(base::ByteView input) {
  quotaRecord q;
  if (!DecodeSame(input, q) || validateQuota(q)) return;
  Require(q.Limit >= 1 && q.Limit <= static_cast<std::uint64_t>(kMaxPerOwnerLimit) &&
              q.Entries.size() <= q.Limit,
          "quota within its limit");
  for (std::size_t i = 0; i < q.Entries.size(); ++i) {
    const quotaEntry& e = q.Entries[i];
    Require(e.IdempotencyKey.size() == 32 && e.OperationID.size() == 16, "entry sizes");
    if (i > 0)
      Require(std::ranges::lexicographical_compare(q.Entries[i - 1].IdempotencyKey.view(),
                                                   e.IdempotencyKey.view()),
              "keys strictly ascending");
  }
}

void Reference(std::string_view text) {
  auto id = ParseOperationRef(text);
  if (!id) {
    Require(base::Is(id.error(), ErrOperationRef), "reference refusal is another error");
    return;
  }
  Require(id->String() == text, "a reference is its identifier's text");
}

template <typename T>
base::Bytes Encoded(const T& record) {
  auto bytes = cspwire::Marshal(record);
  Require(bytes.has_value(), "seed encodes");
  return *bytes;
}

quotaRecord QuotaOf(std::size_t entries, std::uint64_t limit) {
  quotaRecord q{std::string(kQuotaDomain), base::NullableBytes(base::Bytes(32, 0x11)), limit, {}};
  for (std::size_t i = 0; i < entries; ++i) {
    const auto key = testing_util::KeyOf(static_cast<std::uint16_t>(i + 1));
    q.Entries.push_back(
        {base::NullableBytes(base::ByteView(key)),
         base::NullableBytes(testing_util::IDOf(0x11, static_cast<std::uint16_t>(i + 1)).view())});
  }
  return q;
}

// Records along every path of the state machine, the largest valid record and
// records one past its text, list and event limits, a record as large as the
// vault stores; quotas at their limit and
// one past; references of the right length and one past. Each seed is
// checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using namespace testing_util;
  const std::uint64_t t = kIssuedMS;
  const Record fresh = NewRecord(SampleRequest(), IDOf(0x11, 0x3333));
  const Record approved = Moved(fresh, kApproved, t + 10);
  const Record connected = Moved(Moved(approved, kStarting, t + 20), kConnected, t + 30);
  const Record unknown =
      Moved(Moved(approved, kStarting, t + 20), kOutcomeUnknown, t + 30, "START_TIMEOUT");
  const Record denied = Moved(fresh, kDenied, t + 5, "USER_DENIED");

  // The longest texts and lists the rules allow.
  Options widest = SampleOptions();
  widest.TargetNetwork = std::string(128, 'n');
  widest.Capabilities = std::vector<std::string>();
  for (int i = 0; i < 64; ++i) {
    std::string cap = "c" + std::to_string(100 + i);
    widest.Capabilities->push_back(cap + std::string(64 - cap.size(), 'x'));
  }
  Requester longest = SampleRequester();
  longest.DisplayName = std::string(128, 'a');
  longest.Profile = "p" + std::string(63, 'q');
  auto request = NewRequest(longest, KeyOf(1), 7, Filled<32>(0x44), widest,
                            base::WallTime::FromUnixMillis(static_cast<std::int64_t>(t)),
                            base::WallTime::FromUnixMillis(static_cast<std::int64_t>(t) + 300000));
  Require(request.has_value(), "largest request");
  const Record largest = Moved(NewRecord(*request, IDOf(0x11, 1)), kApproved, t + 1);

  Record longName = largest;
  longName.Request.Requester.DisplayName += 'a';
  Record manyCapabilities = largest;
  manyCapabilities.Effective.Capabilities->push_back("z");
  Record longWindow = fresh;
  longWindow.Request.ExpiresAtMS = longWindow.Request.IssuedAtMS + kMaxRequestWindowMS + 1;
  Record mostEvents = fresh, pastEvents = fresh;
  mostEvents.Events.resize(kMaxEvents, fresh.Events[0]);
  pastEvents.Events.resize(kMaxEvents + 1, fresh.Events[0]);
  for (std::size_t i = 0; i < pastEvents.Events.size(); ++i) {
    pastEvents.Events[i].Sequence = i + 1;
    if (i < mostEvents.Events.size()) mostEvents.Events[i].Sequence = i + 1;
  }
  mostEvents.Version = mostEvents.Events.size();
  pastEvents.Version = pastEvents.Events.size();

  const struct {
    const char* name;
    Record record;
    bool valid;
  } records[] = {
      {"awaiting-user", fresh, true},
      {"connected", connected, true},
      {"outcome-unknown", unknown, true},
      {"denied", denied, true},
      {"largest", largest, true},
      {"display-name-past-limit", Bound(longName), false},
      {"capabilities-past-limit", manyCapabilities, false},
      {"window-past-limit", Bound(longWindow), false},
      // No path of the state machine has more than four events, so even the
      // longest list the count rule lets through is refused.
      {"events-at-limit", mostEvents, false},
      {"events-past-limit", pastEvents, false},
  };
  for (const auto& row : records) {
    Require(validateRecord(row.record) == row.valid, row.name);
    seeds.Add(row.name, kStart, Encoded(row.record));
  }
  // A record the size of the vault's largest plaintext, its display name
  // widened to fill it: the most any stored record can give the reader.
  Record filling = largest;
  while (Encoded(filling).size() < cspvault::kMaxPlaintextSize)
    filling.Request.Requester.DisplayName += std::string(
        std::max<std::size_t>(1, (cspvault::kMaxPlaintextSize - Encoded(filling).size()) / 2), 'a');
  Require(Encoded(filling).size() == cspvault::kMaxPlaintextSize, "vault-sized record");
  seeds.Add("vault-plaintext-at-limit", kStart, Encoded(filling));

  const struct {
    const char* name;
    quotaRecord quota;
    bool valid;
  } quotas[] = {
      {"quota", QuotaOf(2, 2), true},
      {"quota-at-limit", QuotaOf(kMaxPerOwnerLimit, kMaxPerOwnerLimit), true},
      {"quota-past-limit", QuotaOf(kMaxPerOwnerLimit + 1, kMaxPerOwnerLimit + 1), false},
      {"quota-over-its-limit", QuotaOf(3, 2), false},
  };
  for (const auto& row : quotas) {
    Require(!validateQuota(row.quota) == row.valid, row.name);
    seeds.Add(row.name, kQuota, Encoded(row.quota));
  }

  const std::string ref = IDOf(0x11, 0x3333).String();
  Require(ParseOperationRef(ref) && !ParseOperationRef(ref + "A"), "reference seeds");
  seeds.Add("reference", kReference, base::AsBytes(ref));
  seeds.Add("reference-past-length", kReference, base::AsBytes(ref + "A"));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const base::ByteView rest = in.Rest();
  switch (pick % 3) {
    case kStart:
      StartRecord(rest);
      break;
    case kQuota:
      Quota(rest);
      break;
    default:
      Reference(fuzzsupport::Text(rest));
      break;
  }
  return 0;
}
