// Feeds arbitrary bytes to the contexts answer reader for a fixed account.
// Properties of an accepted answer: 1 to 128 choices, the first the private
// context of the account, the rest companies in strictly ascending id order,
// and the list passes validateContexts again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "companion/accountapi/contexts.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

const accountsignin::accountSnapshot kSnapshot{1, {"https://issuer", "5b0c1e4a-user", "jkt"}};

// An answer with the private context and `companies` companies.
std::string Answer(std::size_t companies) {
  std::string out =
      R"({"version":1,"principal_id":"5b0c1e4a-user","instance_jkt":"jkt","contexts":[)"
      R"({"kind":"private","id":"5b0c1e4a-user","label":"Private","registry_available":false,)"
      R"("revision":0})";
  for (std::size_t i = 0; i < companies; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "1a2b3c4d-0000-4000-8000-%012zx", i + 1);
    out += R"(,{"kind":"company","id":")" + std::string(id) + R"(","label":"Company )" +
           std::to_string(i) + R"(","registry_available":true,"revision":)" + std::to_string(i) +
           "}";
  }
  return out + "]}";
}

// Answers with the most contexts and one more, and at the byte bound and one
// byte past it; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string most = Answer(accountapi::kMaxContexts - 1);
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"most-contexts", most, true},
      {"past-most-contexts", Answer(accountapi::kMaxContexts), false},
      {"at-bound", fuzzsupport::SpacedTo(most, accountapi::kMaxContextsBody), true},
      {"past-bound", fuzzsupport::SpacedTo(most, accountapi::kMaxContextsBody + 1), false},
  };
  for (const auto& row : rows) {
    Require(bool(accountapi::decodeContextsResponse(base::AsBytes(row.text), kSnapshot)) ==
                row.accepted,
            row.name);
    seeds.Add(row.name, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto choices = accountapi::decodeContextsResponse(base::ByteView(data, size), kSnapshot);
  if (!choices) return 0;
  Require(size <= accountapi::kMaxContextsBody, "answer within its bound");
  Require(!choices->empty() && choices->size() <= accountapi::kMaxContexts, "entry count");
  Require((*choices)[0].Kind == "private" && (*choices)[0].ID == "5b0c1e4a-user", "private first");
  for (std::size_t i = 1; i < choices->size(); ++i) {
    Require((*choices)[i].Kind == "company", "companies after the first");
    if (i > 1) Require((*choices)[i - 1].ID < (*choices)[i].ID, "ascending ids");
  }
  Require(!accountapi::validateContexts(*choices, "5b0c1e4a-user"), "valid again");
  return 0;
}
