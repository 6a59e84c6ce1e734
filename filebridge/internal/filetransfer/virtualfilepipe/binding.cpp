#include "filebridge/internal/filetransfer/virtualfilepipe/binding.h"

#include <unordered_set>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/decision.h"
#include "filebridge/internal/filetransfer/manifest.h"
#include "filebridge/internal/filetransfer/names.h"
#include "filebridge/internal/filetransfer/plan.h"
#include "filebridge/internal/filetransfer/quote.h"
#include "filebridge/internal/filetransfer/service_json.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/offer.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/review.h"

namespace virtualfilepipe {
namespace {

using filetransfer::ManifestEntry;

const filetransfer::NameRules kWindowsRules{"windows", true, 255};

struct ManifestPage {
  std::string OfferID;
  std::vector<ManifestEntry> Entries;
  std::int64_t Total = 0;
  std::int64_t Next = 0;
};

base::Result<ManifestPage> DecodePage(const base::ClassicValue& value) {
  auto object = filetransfer::AsObject(value);
  if (!object) return base::Fail(object.error());
  auto id = filetransfer::StringMember(*object, "offerId");
  auto entries = filetransfer::ArrayMember(*object, "entries");
  auto total = filetransfer::IntegerMember(*object, "total", INT64_MIN, INT64_MAX);
  auto next = filetransfer::IntegerMember(*object, "next", INT64_MIN, INT64_MAX);
  if (!id) return base::Fail(id.error());
  if (!entries) return base::Fail(entries.error());
  if (!total) return base::Fail(total.error());
  if (!next) return base::Fail(next.error());
  ManifestPage page{*id, {}, *total, *next};
  if (*entries != nullptr) {
    for (const base::ClassicValue& e : **entries) {
      auto entry = filetransfer::DecodeManifestEntry(e);
      if (!entry) return base::Fail(entry.error());
      page.Entries.push_back(*std::move(entry));
    }
  }
  return page;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Whether a relative path equals its lexically cleaned form: no empty or "."
// segment and ".." only as a leading run (which the component rule refuses).
bool IsClean(const std::string& path) {
  bool leading = true;
  for (const std::string& segment : Split(path)) {
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) ++pos;
    ++count;
  }
  return count;
}

// One item with its collected manifest and the bindings it produced.
struct Item {
  ClipboardOffer offer;
  std::vector<ManifestEntry> manifest;
  std::size_t firstBinding = 0;
  std::size_t bindingCount = 0;
};

base::Error CollectItem(const base::Context& ctx, API& api, Item& item,
                        std::vector<Binding>& bindings, std::vector<std::string>& sources) {
  const ClipboardOffer& offer = item.offer;
  item.firstBinding = bindings.size();
  std::int64_t offset = 0;
  for (;;) {
    base::ClassicObject args;
    args.Set("item", base::ClassicValue::String(offer.ID));
    args.Set("offset", base::ClassicValue::Number(static_cast<double>(offset)));
    args.Set("limit", base::ClassicValue::Number(kManifestPageLimit));
    auto result =
        api.Call(ctx, "remote", "manifest", base::ClassicValue::Object(std::move(args)), 0);
    if (!result) return result.error();
    auto page = DecodePage(*result);
    if (!page) return page.error();
    if (page->OfferID != offer.ID || page->Total < 1 || !(offset < page->Next) ||
        page->Next > page->Total ||
        static_cast<std::int64_t>(page->Entries.size()) != page->Next - offset)
      return ErrInvalidPage;
    for (std::size_t k = 0; k < page->Entries.size(); ++k) {
      const ManifestEntry& entry = page->Entries[k];
      const bool first = offset == 0 && k == 0;
      const bool root = entry.Path == ".";
      if (first && !root) return ErrNoRoot;
      if (!first && root) return ErrDuplicateRoot;
      if (entry.Path.empty() || (root && entry.Directory != offer.Directory)) return ErrInvalidRoot;
      std::vector<std::string> components = {offer.Name};
      if (!root) {
        if (entry.Path.front() == '/' || !IsClean(entry.Path)) return ErrInvalidRelativePath;
        for (std::string& segment : Split(entry.Path)) components.push_back(std::move(segment));
      }
      for (const std::string& c : components)
        if (c.empty() || c == "." || c == "..") return ErrInvalidComponent;
      if (entry.Size < 0) return ErrNegativeSize;
      std::uint32_t attributes = entry.Directory ? 0x10 : 0;
      if (entry.Meta.Hidden) attributes |= 0x2;
      if (entry.Meta.ReadOnly) attributes |= 0x1;
      if (attributes == 0) attributes = 0x80;
      Binding b;
      b.Description = {Join(components, '\\'),
                       static_cast<std::uint64_t>(entry.Size),
                       attributes,
                       toFiletime(entry.Meta.Created),
                       toFiletime(entry.Meta.Accessed),
                       toFiletime(entry.Meta.Modified)};
      b.OfferID = offer.ID;
      b.TopName = offer.Name;
      b.Relative = entry.Path;
      bindings.push_back(std::move(b));
      sources.push_back(Join(components, '/'));
      if (bindings.size() > kMaxBindings) return ErrTooManyEntries;
    }
    item.manifest.insert(item.manifest.end(), page->Entries.begin(), page->Entries.end());
    offset = page->Next;
    if (page->Next == page->Total) break;
  }
  item.bindingCount = bindings.size() - item.firstBinding;
  if (!offer.ManifestSHA256.empty()) {
    auto fingerprint = filetransfer::manifestFingerprint(item.manifest);
    if (!fingerprint || *fingerprint != offer.ManifestSHA256) return ErrManifestDiffers;
  }
  return base::Error();
}

// The destinations of `sources`: the plan, or the name review's answer when
// a name needs a decision.
base::Result<std::vector<std::string>> Destinations(const base::Context& ctx, API& api,
                                                    const std::string& offerID,
                                                    const std::vector<std::string>& sources,
                                                    base::ContinuousClock& clock) {
  auto plan = filetransfer::PlanDestinationNames(ctx, sources, kWindowsRules, nullptr);
  if (plan) return plan;
  if (!base::Is(plan.error(), filetransfer::ErrDecisionRequired)) return plan;

  auto names = reviewNames(ctx, api, offerID, sources, clock);
  if (!names) return names;
  if (names->size() != sources.size()) return base::Fail(ErrReviewCount);
  std::vector<std::string> chosen;
  for (const std::string& n : *names)
    if (!n.empty()) chosen.push_back(n);
  if (!chosen.empty()) {
    auto again = filetransfer::PlanDestinationNames(ctx, chosen, kWindowsRules, nullptr);
    if (!again)
      return base::Fail(base::Wrap(again.error(), "Windows name review returned invalid path"));
    if (*again != chosen) return base::Fail(ErrReviewChanged);
  }
  return names;
}

}  // namespace

std::uint64_t toFiletime(const filetransfer::Time& t) {
  if (!t.Set) return 0;
  constexpr std::int64_t kEpochDelta = 11644473600;  // 1601-01-01 to 1970-01-01 in seconds
  const std::int64_t unix = t.UnixSeconds();
  if (unix < -kEpochDelta || unix > 910000000000) return 0;
  return static_cast<std::uint64_t>(unix + kEpochDelta) * 10000000u + t.Nanos / 100;
}

base::Result<std::vector<Binding>> BindOffer(const base::Context& ctx, API& api,
                                             base::ContinuousClock& clock) {
  auto first = currentRemoteOffer(ctx, api);
  if (!first) return base::Fail(first.error());
  if (!first->Available) return base::Fail(ErrNoOffer);

  std::vector<Item> items;
  std::vector<Binding> bindings;
  std::vector<std::string> sources;
  for (ClipboardOffer& offer : first->Offer.BoundItems()) {
    items.push_back({std::move(offer), {}, 0, 0});
    if (base::Error err = CollectItem(ctx, api, items.back(), bindings, sources))
      return base::Fail(err);
  }

  auto destinations = Destinations(ctx, api, first->Offer.ID, sources, clock);
  if (!destinations) return base::Fail(destinations.error());

  for (Item& item : items) {
    auto approved = std::make_shared<std::map<std::string, std::string>>();
    auto skipped = std::make_shared<std::vector<std::string>>();
    for (std::size_t i = item.firstBinding; i < item.firstBinding + item.bindingCount; ++i) {
      const std::string& destination = (*destinations)[i];
      if (destination.empty()) {
        skipped->push_back(bindings[i].Relative);
        continue;
      }
      const std::size_t slash = destination.rfind('/');
      (*approved)[bindings[i].Relative] =
          slash == std::string::npos ? destination : destination.substr(slash + 1);
    }
    std::string expected;
    if (!skipped->empty()) {
      std::vector<ManifestEntry> kept;
      for (const ManifestEntry& e : item.manifest) {
        bool drop = false;
        for (const std::string& s : *skipped)
          if (e.Path == s ||
              (e.Path.size() > s.size() && e.Path.starts_with(s) && e.Path[s.size()] == '/'))
            drop = true;
        if (!drop) kept.push_back(e);
      }
      auto fingerprint = filetransfer::manifestFingerprint(kept);
      if (!fingerprint) return base::Fail(fingerprint.error());
      expected = *fingerprint;
    }
    for (std::size_t i = item.firstBinding; i < item.firstBinding + item.bindingCount; ++i) {
      bindings[i].ApprovedNames = approved;
      bindings[i].SkippedPaths = skipped;
      bindings[i].ExpectedManifestSHA256 = expected;
    }
  }

  std::vector<Binding> out;
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    std::string name = (*destinations)[i];
    if (name.empty()) continue;
    for (char& c : name)
      if (c == '/') c = '\\';
    if (CodePoints(name) > kMaxShellPath)
      return base::Fail(base::Error::Hiding(
          "Windows-Zielpfad " + filetransfer::Quote(name) + " überschreitet die Shell-Grenze",
          ErrShellPathTooLong));
    if (!keys.insert(kWindowsRules.Key(name)).second)
      return base::Fail(base::Error::Hiding(
          "Windows-Zielnamen kollidieren: " + filetransfer::Quote(name), ErrDestinationCollision));
    bindings[i].Description.Name = std::move(name);
    out.push_back(std::move(bindings[i]));
  }
  if (out.empty()) return base::Fail(ErrAllSkipped);

  auto second = currentRemoteOffer(ctx, api);
  if (!second || !second->Available || second->Offer.ID != first->Offer.ID)
    return base::Fail(ErrOfferChanged);
  return out;
}

}  // namespace virtualfilepipe
