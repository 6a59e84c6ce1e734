// Feeds arbitrary bytes to the contexts answer reader for a fixed account.
// Properties of an accepted answer: 1 to 128 choices, the first the private
// context of the account, the rest companies in strictly ascending id order,
// and the list passes validateContexts again.
#include <cstddef>
#include <cstdint>

#include "companion/accountapi/contexts.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const accountsignin::accountSnapshot snapshot{1, {"https://issuer", "5b0c1e4a-user", "jkt"}};
  auto choices = accountapi::decodeContextsResponse(base::ByteView(data, size), snapshot);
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
