/*
 * Writes an engine request as compact JSON text and turns sheet creations into operation objects.
 * serialize puts the fixed members first and then each entry of params beside them, so params has
 * no key of its own in the text.
 */
#include "spreadsheet_host/engine_request.h"

#include "core/json_writer.h"
#include "core/utf8.h"

namespace ombrix::spreadsheet_host {

namespace {

std::string_view kind_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a float";
    case nlohmann::json::value_t::string:
      return "a string";
    // Arrays land here. Null and objects never reach this function, since serialize calls it only
    // after ruling both out.
    default:
      return "a sequence";
  }
}

}  // namespace

Status<std::string> SidecarRequest::serialize(std::string& out) const {
  JsonWriter writer;
  writer.begin_object()
      .key("version")
      .unsigned_integer(version)
      .member("requestId", std::string_view(request_id))
      .member("command", std::string_view(command));
  if (!params.is_null() && !params.is_object()) {
    out += writer.take();
    return make_err("can only flatten structs and maps (got " + std::string(kind_description(params)) + ")");
  }
  if (params.is_object()) {
    // Null params skip this and give just the three fixed members. With params {"b":2,"a":1} the
    // text ends in "a":1,"b":2}, as nlohmann::json keeps object keys sorted.
    for (const auto& [name, value] : params.items()) writer.key(name).value(value);
  }
  writer.end_object();
  out += writer.take();
  return Unit{};
}

void map_sheet_create_ops(std::span<const sheet_op::SheetCreate> creations, EngineOperations& out) {
  for (const auto& creation : creations) {
    nlohmann::json operation = nlohmann::json::object();
    operation["type"] = "sheet.create";
    if (creation.name && !trim_unicode_white_space(*creation.name).empty()) {
      operation["name"] = *creation.name;
    }
    out.push_back(std::move(operation));
  }
}

}  // namespace ombrix::spreadsheet_host
