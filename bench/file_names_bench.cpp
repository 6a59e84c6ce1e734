// Destination names for a large offer: PlanDestinationNames over 1000 paths
// of a deep tree with the Windows rules, against its floor in the same run,
// a raw loop of ICU NFC and simple lower-casing of the same 1000 paths (the
// Unicode work every path needs at the least). Limit: ratio_mean <= 3.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "filebridge/internal/filetransfer/plan.h"

namespace {

// 1000 files, four to seven levels deep, with accented and mixed-case names.
std::vector<std::string> DeepTree() {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    std::string path = "Übergabe Projekt";
    for (int level = 0; level < 3 + i % 4; ++level)
      path += "/Ordner " + std::to_string((i >> level) % 7) + " Größe";
    path += "/Bericht Nr. " + std::to_string(i) + " (Entwurf) é.PDF";
    paths.push_back(std::move(path));
  }
  return paths;
}

void BM_PlanDestinationNames(benchmark::State& state) {
  const std::vector<std::string> paths = DeepTree();
  const filetransfer::NameRules windows{"windows", true, 255};
  const base::Context ctx = base::Context::Background();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::size_t sink = 0;
  bench::RunLegs(state, {
                            {"plan",
                             [&] {
                               auto plan =
                                   filetransfer::PlanDestinationNames(ctx, paths, windows, nullptr);
                               if (!plan) return false;
                               sink += plan->size();
                               return true;
                             }},
                            {"floor",
                             [&] {
                               for (const std::string& path : paths) {
                                 UErrorCode s = U_ZERO_ERROR;
                                 icu::UnicodeString text =
                                     nfc->normalize(icu::UnicodeString::fromUTF8(path), s);
                                 icu::UnicodeString lower;
                                 for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
                                   lower.append(u_tolower(text.char32At(i)));
                                 std::string out;
                                 lower.toUTF8String(out);
                                 sink += out.size();
                               }
                               return U_SUCCESS(status);
                             }},
                        });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_PlanDestinationNames)->Iterations(300);

}  // namespace
