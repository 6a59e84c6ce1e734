#include "filebridge/internal/filetransfer/service_json.h"

#include <cmath>

namespace filetransfer {
namespace {

base::Error WrongType(std::string_view name) {
  return base::Wrap(ErrServiceJSON, "member \"" + std::string(name) + "\"");
}

}  // namespace

const base::ClassicValue* Member(const base::ClassicObject& object, std::string_view name) {
  const base::ClassicValue* v = object.Find(name, base::ClassicMatch::kIgnoreCase);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

base::Result<std::string> StringMember(const base::ClassicObject& object, std::string_view name) {
  const base::ClassicValue* v = Member(object, name);
  if (v == nullptr) return std::string();
  if (const std::string* s = v->AsString()) return *s;
  return base::Fail(WrongType(name));
}

base::Result<bool> BoolMember(const base::ClassicObject& object, std::string_view name) {
  const base::ClassicValue* v = Member(object, name);
  if (v == nullptr) return false;
  if (const bool* b = v->AsBool()) return *b;
  return base::Fail(WrongType(name));
}

base::Result<std::int64_t> IntegerMember(const base::ClassicObject& object, std::string_view name,
                                         std::int64_t min, std::int64_t max) {
  const base::ClassicValue* v = Member(object, name);
  if (v == nullptr) return 0;
  const double* d = v->AsNumber();
  // Doubles hold integers exactly only up to 2^53; the fields here stay far below.
  if (d == nullptr || std::trunc(*d) != *d || *d < static_cast<double>(min) ||
      *d > static_cast<double>(max) || std::fabs(*d) > 9007199254740992.0)
    return base::Fail(WrongType(name));
  return static_cast<std::int64_t>(*d);
}

base::Result<const base::ClassicObject*> ObjectMember(const base::ClassicObject& object,
                                                      std::string_view name) {
  const base::ClassicValue* v = Member(object, name);
  if (v == nullptr) return nullptr;
  if (const base::ClassicObject* o = v->AsObject()) return o;
  return base::Fail(WrongType(name));
}

base::Result<const base::ClassicArray*> ArrayMember(const base::ClassicObject& object,
                                                    std::string_view name) {
  const base::ClassicValue* v = Member(object, name);
  if (v == nullptr) return nullptr;
  if (const base::ClassicArray* a = v->AsArray()) return a;
  return base::Fail(WrongType(name));
}

base::Result<base::ClassicObject> AsObject(const base::ClassicValue& value) {
  if (value.IsNull()) return base::ClassicObject();
  if (const base::ClassicObject* o = value.AsObject()) return *o;
  return base::Fail(base::Wrap(ErrServiceJSON, "result"));
}

}  // namespace filetransfer
