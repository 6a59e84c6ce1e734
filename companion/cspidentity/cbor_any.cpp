#include "companion/cspidentity/cbor_any.h"

#include <algorithm>

using cspidentity::CborAny;

namespace cspwire {
namespace {

base::Bytes EncodeItem(const CborAny& v) {
  CborWriter w;
  CborCodec<CborAny>::Encode(w, v);
  return std::move(w.bytes());
}

}  // namespace

void CborCodec<CborAny>::Encode(CborWriter& w, const CborAny& v) {
  switch (v.kind) {
    case CborAny::Kind::kUint:
      w.Uint(v.uint);
      break;
    case CborAny::Kind::kNegative:
      w.Int(v.negative);
      break;
    case CborAny::Kind::kBytes:
      w.ByteString(v.bytes);
      break;
    case CborAny::Kind::kText:
      w.Text(v.text);
      break;
    case CborAny::Kind::kArray:
      w.Head(4, v.items.size());
      for (const auto& e : v.items) Encode(w, e);
      break;
    case CborAny::Kind::kMap:
      w.Head(5, v.items.size() / 2);
      for (const auto& e : v.items) Encode(w, e);
      break;
    case CborAny::Kind::kBool:
      w.Bool(v.boolean);
      break;
    case CborAny::Kind::kNull:
      w.Null();
      break;
    case CborAny::Kind::kFloat:
      w.Float(v.real);
      break;
  }
}

bool CborCodec<CborAny>::Decode(CborReader& r, CborAny& v) {
  v = CborAny{};
  switch (r.PeekMajor()) {
    case 0:
      v.kind = CborAny::Kind::kUint;
      return r.ReadUint(v.uint);
    case 1:
      v.kind = CborAny::Kind::kNegative;
      return r.ReadInt(v.negative);
    case 2:
      v.kind = CborAny::Kind::kBytes;
      return r.ReadByteString(v.bytes);
    case 3:
      v.kind = CborAny::Kind::kText;
      return r.ReadText(v.text);
    case 4: {
      std::size_t n;
      if (!r.BeginArray(n)) return false;
      v.kind = CborAny::Kind::kArray;
      v.items.resize(n);
      for (auto& e : v.items)
        if (!Decode(r, e)) return false;
      r.EndContainer();
      return true;
    }
    case 5: {
      std::size_t n;
      if (!r.BeginMap(n)) return false;
      v.kind = CborAny::Kind::kMap;
      v.items.resize(2 * n);
      for (auto& e : v.items)
        if (!Decode(r, e)) return false;
      r.EndContainer();
      // Canonical order is the bytewise order of the encoded keys; strictly
      // ascending also refuses duplicates.
      base::Bytes previous;
      for (std::size_t i = 0; i < v.items.size(); i += 2) {
        base::Bytes key = EncodeItem(v.items[i]);
        if (i > 0 &&
            !std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end()))
          return r.Fail("map keys out of canonical order");
        previous = std::move(key);
      }
      return true;
    }
    case 7: {
      if (r.PeekNull()) {
        v.kind = CborAny::Kind::kNull;
        return true;
      }
      CborReader attempt = r;
      if (attempt.ReadBool(v.boolean)) {
        r = attempt;
        v.kind = CborAny::Kind::kBool;
        return true;
      }
      v.kind = CborAny::Kind::kFloat;
      return r.ReadFloat(v.real);
    }
    default: {
      std::uint64_t ignored;  // a tag or the end of the data: let the reader say which
      return r.ReadUint(ignored) && r.Fail("unexpected CBOR type");
    }
  }
}

}  // namespace cspwire
