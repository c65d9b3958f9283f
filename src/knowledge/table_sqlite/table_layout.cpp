/*
 * Turns a table's schema into its SQLite form and back. make_layout checks a schema and gives each
 * field a storage kind and an SQL name; set_fts_columns then adds the full-text columns to that
 * layout, and column_map, column_list and without_vector derive from it what statements need. The
 * schema itself travels as JSON text through mutually recursive helpers, whose exceptions
 * schema_to_text and schema_from_text turn into error results.
 */
#include "knowledge/table_sqlite/table_layout.h"

#include <cmath>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

nlohmann::json type_json(const DataType& type);

nlohmann::json field_json(const Field& field) {
  return {{"name", field.name}, {"type", type_json(field.type)}, {"nullable", field.nullable}};
}

// The type id is written as the enumerator's number, so renumbering TypeId would change the
// meaning of schemas already stored. A list type recurses through field_json for its item.
nlohmann::json type_json(const DataType& type) {
  nlohmann::json out = {{"id", static_cast<int>(type.id)}};
  if (type.item) out["item"] = field_json(*type.item);
  if (type.id == TypeId::FixedSizeList) out["size"] = type.list_size;
  return out;
}

Field field_from_json(const nlohmann::json& json);

// Item and size are read only when present, mirroring type_json, while a missing id throws. An id
// that no column may have is not noticed here; make_layout's default case rejects it.
DataType type_from_json(const nlohmann::json& json) {
  DataType type;
  type.id = static_cast<TypeId>(json.at("id").get<int>());
  if (json.contains("item")) type.item = std::make_shared<const Field>(field_from_json(json.at("item")));
  if (json.contains("size")) type.list_size = json.at("size").get<std::int32_t>();
  return type;
}

Field field_from_json(const nlohmann::json& json) {
  return Field{json.at("name").get<std::string>(), type_from_json(json.at("type")),
               json.at("nullable").get<bool>()};
}

}  // namespace

bool all_finite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

Result<std::string, TableStoreError> schema_to_text(const Schema& schema) {
  try {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& field : schema.fields) fields.push_back(field_json(field));
    // dump throws on text that is not valid UTF-8, in a field name for instance, which the catch
    // below reports as an Invalid schema.
    return fields.dump();
  } catch (const std::exception& e) {
    return store_err(TableStoreError::Kind::Invalid, std::string("schema cannot be stored: ") + e.what());
  }
}

Result<Schema, TableStoreError> schema_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return store_err(TableStoreError::Kind::Data, "stored schema is unreadable: " + parsed.error().message);
  try {
    Schema schema;
    for (const auto& field : *parsed) schema.fields.push_back(field_from_json(field));
    return schema;
  } catch (const std::exception& e) {
    return store_err(TableStoreError::Kind::Data, std::string("stored schema is unreadable: ") + e.what());
  }
}

// Schema fields, kinds and SQL names are parallel arrays, so the same index has to leave all
// three. The remaining SQL names keep their numbers: c0, c1 (the vector) and c2 become c0 and c2,
// which still name the right columns of the table.
Layout without_vector(const Layout& layout) {
  if (!layout.vector_field) return layout;
  const std::size_t gone = *layout.vector_field;
  Layout out = layout;
  out.schema.fields.erase(out.schema.fields.begin() + static_cast<std::ptrdiff_t>(gone));
  out.kinds.erase(out.kinds.begin() + static_cast<std::ptrdiff_t>(gone));
  out.sql_names.erase(out.sql_names.begin() + static_cast<std::ptrdiff_t>(gone));
  out.vector_field.reset();
  out.dimension = 0;
  // Fields behind the removed one move down a place: with the vector at 1, an index of 2 becomes 1
  // and an index of 0 stays.
  if (out.prefix_field && *out.prefix_field > gone) --*out.prefix_field;
  return out;
}

std::string column_list(const Layout& layout) {
  std::string out;
  for (std::size_t i = 0; i < layout.sql_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += layout.sql_names[i];
  }
  return out;
}

Result<Layout, TableStoreError> make_layout(const Schema& schema) {
  Layout layout;
  layout.schema = schema;
  std::set<std::string> names;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto& field = schema.fields[i];
    // The leading underscore is kept for the store's own columns, such as _prefix.
    if (field.name.empty() || field.name.front() == '_') {
      return store_err(TableStoreError::Kind::Invalid, "column name is reserved or empty: '" + field.name + "'");
    }
    if (!names.insert(field.name).second) return store_err(TableStoreError::Kind::Invalid, "duplicate column: " + field.name);
    const auto& type = field.type;
    StorageKind kind;
    switch (type.id) {
      case TypeId::Utf8: kind = StorageKind::Text; break;
      case TypeId::Int32: kind = StorageKind::Integer; break;
      case TypeId::Boolean: kind = StorageKind::Boolean; break;
      case TypeId::FixedSizeList:
        // list_size is signed, so zero and negative sizes are refused before the cast to the
        // unsigned dimension.
        if (!type.item || type.item->type.id != TypeId::Float32 || type.list_size <= 0) {
          return store_err(TableStoreError::Kind::Invalid, "unsupported column type for " + field.name + ": " + type_text(type));
        }
        if (layout.vector_field) return store_err(TableStoreError::Kind::Invalid, "a table holds at most one vector column");
        layout.vector_field = i;
        layout.dimension = static_cast<std::size_t>(type.list_size);
        kind = StorageKind::Vector;
        break;
      case TypeId::List:
        if (!type.item || type.item->type.id != TypeId::Utf8) {
          return store_err(TableStoreError::Kind::Invalid, "unsupported column type for " + field.name + ": " + type_text(type));
        }
        kind = StorageKind::TextList;
        break;
      default:
        return store_err(TableStoreError::Kind::Invalid, "unsupported column type for " + field.name + ": " + type_text(type));
    }
    layout.kinds.push_back(kind);
    // The name comes from the position alone, so a field name needs no quoting as an SQL column:
    // the third field is c2 whatever it is called.
    layout.sql_names.push_back("c" + std::to_string(i));
  }
  if (!schema.fields.empty() && layout.kinds[0] == StorageKind::Text) layout.prefix_field = 0;
  return layout;
}

// The layout changes only after every name has passed, so a failure leaves its former full-text
// columns in place. An empty list clears them.
Status<TableStoreError> set_fts_columns(Layout& layout, const std::vector<std::string>& columns) {
  std::set<std::string> seen;
  for (const auto& column : columns) {
    const auto index = layout.schema.index_of(column);
    if (!index) return store_err(TableStoreError::Kind::Invalid, "full-text column not found: " + column);
    if (layout.kinds[*index] != StorageKind::Text) {
      return store_err(TableStoreError::Kind::Invalid, "full-text column is not a text column: " + column);
    }
    if (!seen.insert(column).second) return store_err(TableStoreError::Kind::Invalid, "full-text column listed twice: " + column);
  }
  layout.fts_columns = columns;
  return Unit{};
}

SqlColumnMap column_map(const Layout& layout) {
  SqlColumnMap map;
  // The map points at the layout's own schema, so the layout must outlive the map.
  map.schema = &layout.schema;
  map.sql_names = layout.sql_names;
  if (layout.prefix_field) {
    map.prefix_source = layout.schema.fields[*layout.prefix_field].name;
    map.prefix_sql = "_prefix";
  }
  return map;
}

// The result is a view into the key and lives no longer than the key's characters. "doc:12:3"
// gives "doc", ":3" gives a prefix that is present but empty, and "doc" gives none.
std::optional<std::string_view> key_prefix(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return key.substr(0, colon);
}

}  // namespace ombrix::knowledge::sqlite_store
