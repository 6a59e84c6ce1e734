// The canonical request digest path of a call: RFC 8785 canonicalisation of
// the arguments plus the digest, beside a plain bounded parse of the same
// bytes by the same reader and raw SHA-256 of the canonical bytes (the floor
// of the hashing step), for arguments of 1000, 16000 and 60000 bytes (the
// reader's limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/hash.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspapplication/json.h"

namespace {

// An arguments object of exactly `size` bytes: members out of order, white
// space, nested objects, arrays of numbers, escapes and non-ASCII text, padded
// with one string member at the end.
std::string Arguments(std::size_t size) {
  std::string s = "{";
  for (int i = 127; i > 0; --i) {
    char member[640];
    int n = std::snprintf(
        member, sizeof member,
        "\"k%03d\": {\"name\": \"caf\xc3\xa9 \\u00e9 \\n %d\", \"values\": "
        "[%d.25, -%de-3, 1e%d, %d, true, null], \"nested\": {\"z\": %d, \"a\": [\"x\"]}}, ",
        i, i, i, i, i % 30, i * 7919, i);
    if (s.size() + static_cast<std::size_t>(n) + 16 > size) break;
    s.append(member, static_cast<std::size_t>(n));
  }
  s += "\"pad\": \"";
  s.append(size - s.size() - 2, 'p');
  s += "\"}";
  return s;
}

cspapplication::AttachmentKey Attachment() {
  cspapplication::AttachmentKey key;
  key.fill(7);
  return key;
}

void BM_CanonicalizeAndDigest(benchmark::State& state) {
  const std::string arguments = Arguments(static_cast<std::size_t>(state.range(0)));
  const cspapplication::AttachmentKey attachment = Attachment();
  for (auto _ : state) {
    auto canonical = cspapplication::CanonicalizeArguments(arguments);
    if (!canonical) {
      state.SkipWithError("arguments refused");
      return;
    }
    auto digest =
        cspapplication::CanonicalRequestDigest("desktop_click", *canonical, attachment, 1,
                                               {cspapplication::kDeadlineExecuteBy, 1767225600000});
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arguments.size()));
}
BENCHMARK(BM_CanonicalizeAndDigest)->Arg(1000)->Arg(16000)->Arg(60000);

void BM_BoundedParse(benchmark::State& state) {
  const std::string arguments = Arguments(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = cspapplication::parseJSON(arguments);
    if (!value) {
      state.SkipWithError("arguments refused");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arguments.size()));
}
BENCHMARK(BM_BoundedParse)->Arg(1000)->Arg(16000)->Arg(60000);

void BM_Sha256OfCanonical(benchmark::State& state) {
  auto canonical =
      cspapplication::CanonicalizeArguments(Arguments(static_cast<std::size_t>(state.range(0))));
  if (!canonical) {
    state.SkipWithError("arguments refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(base::crypto::Sha256(base::AsBytes(*canonical)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canonical->size()));
}
BENCHMARK(BM_Sha256OfCanonical)->Arg(1000)->Arg(16000)->Arg(60000);

}  // namespace
