// Reading the file service's JSON the lenient way the service writes it:
// member names match without regard to letter case, unknown members are
// ignored, and a missing (or null) member leaves its field empty. A member of
// the wrong kind, or a number that is not an integer of the field's range,
// is a decoding failure: the value cannot mean what the field holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/classic_json.h"
#include "base/error.h"

namespace filetransfer {

inline const base::FixedError ErrServiceJSON{"file service JSON member has the wrong type"};

// The member's value, or nullptr when it is missing or null.
const base::ClassicValue* Member(const base::ClassicObject& object, std::string_view name);

// Errors: ErrServiceJSON (wrapped with the member's name).
base::Result<std::string> StringMember(const base::ClassicObject& object, std::string_view name);
base::Result<bool> BoolMember(const base::ClassicObject& object, std::string_view name);
base::Result<std::int64_t> IntegerMember(const base::ClassicObject& object, std::string_view name,
                                         std::int64_t min, std::int64_t max);
// nullptr when missing or null.
base::Result<const base::ClassicObject*> ObjectMember(const base::ClassicObject& object,
                                                      std::string_view name);
base::Result<const base::ClassicArray*> ArrayMember(const base::ClassicObject& object,
                                                    std::string_view name);

// The value as an object; an empty object for null. Errors: ErrServiceJSON.
base::Result<base::ClassicObject> AsObject(const base::ClassicValue& value);

}  // namespace filetransfer
