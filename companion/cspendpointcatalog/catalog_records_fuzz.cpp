// Arbitrary bytes as a stored endpoint catalog record. The first byte picks
// the record: 0 catalog state, 1 event chunk, 2 lifecycle registry, 3
// confirmation journal; the rest is the plaintext. Whatever decodes exactly
// must re-encode to the same bytes, and its checks must answer without
// failing.
//
// A journal's epoch and receipt key digests are hashes of its stream and
// sequences, which a mutation almost never keeps, so a decoded journal is
// also checked once more with them made right: that copy reaches the entry
// and authority rules, and a journal that was valid already is unchanged by it.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspendpointcatalog/records_fuzz_testing.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspvault/format.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspendpointcatalog;
using fuzzsupport::Require;

constexpr std::uint8_t kState = 0, kChunk = 1, kLifecycle = 2, kJournal = 3;

std::array<std::uint8_t, 32> ReceiptKeyDigestOf(const vaultConfirmationJournal& j,
                                                std::uint64_t sequence) {
  return ConfirmationReceiptKeyDigest(
      ConfirmationIdempotencyKey(j.AttachmentID, j.BootGeneration, j.ConfirmationEpoch, sequence));
}

// The journal with its epoch and every receipt key digest those of its
// stream.
vaultConfirmationJournal Bound(vaultConfirmationJournal j) {
  j.ConfirmationEpoch = confirmationEpoch(j.AttachmentID, j.BootGeneration);
  for (auto& e : j.Current) e.ReceiptKeyDigest = ReceiptKeyDigestOf(j, e.Sequence);
  if (j.LatestAuthority)
    j.LatestAuthority->ReceiptKeyDigest = ReceiptKeyDigestOf(j, j.LatestAuthority->Sequence);
  return j;
}

bool SameJournal(const vaultConfirmationJournal& a, const vaultConfirmationJournal& b) {
  auto x = cspwire::Marshal(a), y = cspwire::Marshal(b);
  return x && y && *x == *y;
}

void Journal(base::ByteView input) {
  vaultConfirmationJournal j;
  if (!fuzzing::DecodeSame(input, j)) return;
  const bool valid = !validateConfirmationJournal(j);
  const vaultConfirmationJournal bound = Bound(j);
  const bool boundValid = !validateConfirmationJournal(bound);
  if (valid) Require(boundValid && SameJournal(j, bound), "a valid journal is already bound");
  if (boundValid) Require(bool(marshalConfirmationJournal(bound)), "a valid journal marshals");
}

// A journal of `entries` committed entries (the last authoritative and the
// latest authority), each result `resultBytes` long.
vaultConfirmationJournal JournalOf(std::size_t entries, std::size_t resultBytes) {
  AttachmentID a;
  a.fill(0xA1);
  BootGeneration b;
  b.fill(0xB2);
  vaultConfirmationJournal j = newConfirmationJournal(1767225600000, a, b);
  j.HighestReserved = entries + 1;
  for (std::uint64_t s = 1; s <= entries; ++s) {
    vaultConfirmationEntry e;
    e.Sequence = s;
    e.ReceiptKeyDigest = ReceiptKeyDigestOf(j, s);
    e.OperationDigest.fill(0x0D);
    e.ChannelSlotID.fill(0x5C);
    e.ChannelGeneration = 1;
    e.CatalogVersion = s;
    e.CatalogDigest.fill(0xCD);
    e.Route = std::string(kRouteDirectCompanion);
    e.MobileDetachReady = true;
    e.Authoritative = s == entries;
    const std::string result = "\"" + std::string(resultBytes - 2, 'r') + "\"";
    e.CanonicalResult = base::NullableBytes(base::AsBytes(result));
    e.CommittedAtUnixMS = j.UpdatedAtUnixMS;
    j.Current.push_back(e);
  }
  if (entries > 0) {
    const vaultConfirmationEntry& last = j.Current.back();
    j.LatestAuthority = vaultLatestConfirmationAuthority{
        last.Sequence,          last.ReceiptKeyDigest, last.OperationDigest, last.ChannelSlotID,
        last.ChannelGeneration, last.CatalogVersion,   last.CatalogDigest,   last.Route,
        last.MobileDetachReady, j.UpdatedAtUnixMS};
  }
  return j;
}

vaultLifecycleRegistry LifecycleOf(std::size_t entries) {
  vaultLifecycleRegistry r{std::string(kLifecycleDomain), {}, {}, 1767225600000};
  r.BootGeneration.fill(0xB2);
  for (std::size_t i = 0; i < entries; ++i) {
    vaultLifecycleEntry e;
    e.AttachmentID.fill(0xA0);
    e.AttachmentID[31] = static_cast<std::uint8_t>(i);
    e.Retired = i % 2 == 1;
    r.Entries.push_back(e);
  }
  return r;
}

template <typename T>
base::Bytes Encoded(const T& record) {
  auto bytes = cspwire::Marshal(record);
  Require(bytes.has_value(), "seed encodes");
  return *bytes;
}

// Journals and lifecycle registries at their entry limits and one past, and a
// journal whose plaintext is the vault's largest; each seed is checked to be
// what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const auto journal = [&](const char* name, const vaultConfirmationJournal& j, bool valid) {
    Require(!validateConfirmationJournal(j) == valid, name);
    seeds.Add(name, kJournal, Encoded(j));
  };
  journal("journal", JournalOf(2, 8), true);
  journal("journal-empty", JournalOf(0, 8), true);
  journal("journal-most-entries", JournalOf(kMaxConfirmationEntries, 8), true);
  journal("journal-past-entries", JournalOf(kMaxConfirmationEntries + 1, 8), false);
  journal("journal-largest-result", JournalOf(1, kMaxCanonicalResult), true);
  journal("journal-past-result", JournalOf(1, kMaxCanonicalResult + 1), false);
  // Results grown until the plaintext is the vault's largest (from 300 bytes
  // on, each result's length takes the same three bytes).
  const std::size_t base = Encoded(JournalOf(kMaxConfirmationEntries, 300)).size();
  const std::size_t grow = (cspvault::kMaxPlaintextSize - base) / kMaxConfirmationEntries;
  vaultConfirmationJournal largest = JournalOf(kMaxConfirmationEntries, 300 + grow);
  std::size_t rest = cspvault::kMaxPlaintextSize - Encoded(largest).size();
  for (auto it = largest.Current.begin(); rest > 0 && it != largest.Current.end(); ++it, --rest) {
    base::Bytes r(it->CanonicalResult.view().begin(), it->CanonicalResult.view().end());
    r.insert(r.begin() + 1, 'r');
    it->CanonicalResult = base::NullableBytes(r);
  }
  Require(Encoded(largest).size() == cspvault::kMaxPlaintextSize, "largest journal size");
  journal("journal-largest", largest, true);

  const auto lifecycle = [&](const char* name, std::size_t entries, bool valid) {
    vaultLifecycleRegistry r = LifecycleOf(entries);
    Require(!validateVaultLifecycle(r) == valid, name);
    seeds.Add(name, kLifecycle, Encoded(r));
  };
  lifecycle("lifecycle-most-entries", kMaxLifecycleEntries, true);
  lifecycle("lifecycle-past-entries", kMaxLifecycleEntries + 1, false);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::DecodeSame;
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case kState: {
      vaultCatalogState s;
      if (DecodeSame(input, s)) (void)validateVaultCatalogState(s);
      break;
    }
    case kChunk: {
      vaultEventChunk c;
      if (DecodeSame(input, c)) {
        (void)validateVaultChunk(c, c.AttachmentID, c.BootGeneration);
        (void)vaultChunkFinalEntries(c);
      }
      break;
    }
    case kLifecycle: {
      vaultLifecycleRegistry r;
      if (DecodeSame(input, r)) (void)validateVaultLifecycle(r);
      break;
    }
    case kJournal:
      Journal(input);
      break;
  }
  return 0;
}
