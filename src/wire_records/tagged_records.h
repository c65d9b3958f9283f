#pragma once
// Enumerations whose members are records: tagged by the key "type" (the
// operation items) or untagged (tried member by member). Each member's record
// is read from a buffered copy of what is left once the tag is taken off,
// with the member's own key table; the table names the member in refusals
// ("struct variant ApplyOp::CellSet") and says whether unknown keys are
// refused. Several enumerations may share member types while naming them and
// treating unknown keys differently.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "core/result.h"

namespace ombrix {

// The key tables of one enumeration over std::variant<Members...>: the member
// names in declaration order (tag texts, or variant names when untagged) and
// one key table per member, member i read into alternative i.
template <typename Variant>
struct RecordEnumTable {
  static constexpr std::size_t kSize = std::variant_size_v<Variant>;

  std::string_view enum_name;
  std::array<std::string_view, kSize> names;
  std::array<RecordShape, kSize> shapes;
};

namespace tagged_detail {

template <typename Variant, std::size_t I>
ReadStatus read_member(const RecordShape& shape, const nlohmann::json& rest, Variant& out) {
  auto& record = out.template emplace<I>();
  return record_detail::read_record(shape, rest, &record, ReadMode::Buffered);
}

template <typename Variant, std::size_t... I>
constexpr auto member_readers(std::index_sequence<I...>) {
  using Reader = ReadStatus (*)(const RecordShape&, const nlohmann::json&, Variant&);
  return std::array<Reader, sizeof...(I)>{&read_member<Variant, I>...};
}

template <typename Variant>
ReadStatus read_member_at(std::size_t index, const RecordShape& shape, const nlohmann::json& rest,
                          Variant& out) {
  static constexpr auto readers =
      member_readers<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>());
  return readers[index](shape, rest, out);
}

}  // namespace tagged_detail

// An item tagged by "type": an object whose "type" names the member (the
// other keys are the member's record) or an array whose first element names
// it (the rest are the record's elements). Refusals: those of
// take_apart_tagged(), then the member record's own.
template <typename Variant>
Result<Variant, RecordReadError> read_tagged_record(const RecordEnumTable<Variant>& table,
                                                    const nlohmann::json& value) {
  auto parts = take_apart_tagged(value, "type", table.enum_name, table.names);
  if (!parts) return make_err(std::move(parts).error());
  Variant out;
  auto status =
      tagged_detail::read_member_at(parts->variant, table.shapes[parts->variant], parts->rest, out);
  if (!status) return make_err(std::move(status).error());
  return out;
}

// An untagged value: the first member whose record reads from a buffered
// copy; the members' own refusals are dropped and, when none reads, the
// refusal is "data did not match any variant of untagged enum <name>".
template <typename Variant>
Result<Variant, RecordReadError> read_untagged_record(const RecordEnumTable<Variant>& table,
                                                      const nlohmann::json& value) {
  for (std::size_t i = 0; i < table.kSize; ++i) {
    Variant out;
    if (tagged_detail::read_member_at(i, table.shapes[i], value, out)) return out;
  }
  return make_err(RecordReadError::untagged_mismatch(table.enum_name));
}

}  // namespace ombrix
