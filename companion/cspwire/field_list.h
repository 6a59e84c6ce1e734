#pragma once

// The field list a record's CborFields() or JSONFields() returns: the record's
// fields in order, each a small value whose type names the data member it
// describes. Every header that declares a record builds its list when the
// record's class is read, so the list is a plain struct of its fields rather than a
// std::tuple, whose constructors cost each compile unit that reads the record
// far more than the codec that uses them.
//
//   cspwire::FieldList<F...>        the list; kSize fields
//   list.get<I>()                   the I-th field
//   cspwire::FieldAt<I, List>       the I-th field's type
//   cspwire::ApplyFields(list, fn)  fn(field0, field1, ...)

#include <cstddef>
#include <utility>

namespace cspwire {

namespace fieldlist_detail {

template <std::size_t I, typename F>
struct Slot {
  F field;
};

template <typename Indexes, typename... F>
struct Slots;

template <std::size_t... I, typename... F>
struct Slots<std::index_sequence<I...>, F...> : Slot<I, F>... {
  constexpr explicit Slots(F... fields) : Slot<I, F>{fields}... {}
};

// Found by deduction from the one base with index I.
template <std::size_t I, typename F>
constexpr const F& At(const Slot<I, F>& slot) {
  return slot.field;
}

template <std::size_t I, typename F>
F TypeAt(const Slot<I, F>&);  // never defined: only its return type is used

template <typename List, typename Fn, std::size_t... I>
constexpr decltype(auto) Apply(const List& list, Fn&& fn, std::index_sequence<I...>) {
  return std::forward<Fn>(fn)(At<I>(list)...);
}

}  // namespace fieldlist_detail

template <typename... F>
struct FieldList : fieldlist_detail::Slots<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t kSize = sizeof...(F);

  constexpr explicit FieldList(F... fields)
      : fieldlist_detail::Slots<std::index_sequence_for<F...>, F...>(fields...) {}

  template <std::size_t I>
  constexpr const auto& get() const {
    return fieldlist_detail::At<I>(*this);
  }
};

template <std::size_t I, typename List>
using FieldAt = decltype(fieldlist_detail::TypeAt<I>(std::declval<const List&>()));

template <typename... F, typename Fn>
constexpr decltype(auto) ApplyFields(const FieldList<F...>& list, Fn&& fn) {
  return fieldlist_detail::Apply(list, std::forward<Fn>(fn), std::index_sequence_for<F...>{});
}

}  // namespace cspwire
