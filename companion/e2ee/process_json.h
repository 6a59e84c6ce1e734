// The two readings the core dispatcher uses for data it passes through or
// reads from the core (the bounded strict reader is for data the companion
// decides on):
//
//   lenient   names matched regardless of letter case, unknown members
//             ignored, the last of repeated members wins, invalid UTF-8
//             replaced; each member's raw text kept for pass-through.
//   exact     one object whose member names are all distinct byte for byte;
//             a member is present only when it is not null and has the
//             expected type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/classic_json.h"

namespace e2ee {

class LenientObject {
 public:
  // Nothing when `text` is not one JSON object.
  static std::optional<LenientObject> Read(std::string_view text);
  // As Read, keeping `text` itself rather than a copy of it.
  static std::optional<LenientObject> Read(std::string&& text);
  // The whole text this object was read from.
  const std::string& Text() const { return *text_; }
  // The member `name` read the same way without parsing its text again;
  // nothing when it is absent or not an object.
  std::optional<LenientObject> Member(std::string_view name) const;

  // The last member whose name matches ignoring case, or nullptr / empty.
  const base::ClassicValue* Find(std::string_view name) const;
  std::string_view Raw(std::string_view name) const;
  std::string String(std::string_view name) const;
  // An integral number's value; nothing for anything else.
  std::optional<std::int64_t> Integer(std::string_view name) const;

 private:
  // Indexes the members' raw spans of the object at `span` in *text_.
  void IndexRaw(std::string_view span);

  // The parse of the whole text, shared with the members read from it, and
  // this object within it.
  std::shared_ptr<const base::ClassicValue> root_;
  const base::ClassicObject* object_ = nullptr;
  std::vector<std::pair<std::string, std::string_view>> raw_;  // views into *text_
  std::shared_ptr<const std::string> text_;                    // shared with members read from it
};

class ExactObject {
 public:
  // Nothing unless `text` is one object with distinct member names.
  static std::optional<ExactObject> Read(std::string_view text);

  std::size_t MemberCount() const { return object_.Members().size(); }
  const std::string* String(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;
  std::optional<std::uint64_t> Unsigned(std::string_view name) const;

 private:
  base::ClassicObject object_;
};

}  // namespace e2ee
