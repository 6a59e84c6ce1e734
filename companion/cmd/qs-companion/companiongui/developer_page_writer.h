// The developer page's HTML: a small writer that escapes every text and
// attribute value it is given (base::EscapeHTML), and the page built with it
// from the page data.
//
// The writer knows two contexts: element text (Text) and quoted attribute
// values (the attribute lists of Open and Void). Element and attribute names
// are the caller's constants; nothing from the page data is ever written
// unescaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/companiongui/developer_page_sessions.h"
#include "companion/cspidentity/binding.h"

namespace companiongui {

using htmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

// The page's markup, written into a buffer that is wiped whenever it grows
// and when the writer goes (the curl section shows a bearer secret). Take
// hands the text over; its taker wipes it.
class htmlWriter {
 public:
  htmlWriter() = default;
  ~htmlWriter();
  htmlWriter(const htmlWriter&) = delete;
  htmlWriter& operator=(const htmlWriter&) = delete;

  // Appends the start tag; an attribute whose value is kBare is written
  // without a value ("required", "checked").
  void Open(std::string_view tag, const htmlAttributes& attributes = {});
  // A start tag without content or end tag (input, meta).
  void Void(std::string_view tag, const htmlAttributes& attributes = {});
  void Close(std::string_view tag);
  void Text(std::string_view text);
  // An element holding only text.
  void Element(std::string_view tag, std::string_view text, const htmlAttributes& attributes = {});
  // The doctype and other fixed markup of the caller.
  void Raw(std::string_view markup) { Put(markup); }
  std::string Take() { return std::move(out_); }

  // Overwrites the whole buffer of `s` and empties it.
  static void WipeAll(std::string& s);

  static constexpr std::string_view kBare = "\x01";

 private:
  void Attributes(const htmlAttributes& attributes);
  void Put(std::string_view text);
  void PutEscaped(std::string_view text);
  std::string out_;
};

// The value the page is written from, in the order of its sections.
struct developerPageData {
  std::string CSRF;
  std::string Message;
  std::string Version, Provenance, Signature;
  std::string Root;
  bool NewVault = false;
  bool Running = false;
  bool KeepWaiting = false, Cooperative = false;
  std::optional<cspidentity::Binding> Identity;
  std::string Fingerprint;
  bool HasProduct = false;
  guiProductView Product;
  guiProductCurlView Curl;
  guiTemporaryView Temporary;
  std::string DefaultRelay;
};

// The whole page, every value escaped for its context.
std::string writeDeveloperPage(const developerPageData& data);

// The bootstrap's answer: a page whose meta refresh goes to "/".
std::string writeDeveloperBootstrapPage();

// The status script ("/product/status.js").
std::string_view developerStatusScript();

}  // namespace companiongui
