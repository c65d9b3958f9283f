/*
 * Converts between tables and two text forms: comma-separated records, kept as plain strings, and
 * tab-separated rows, whose fields become typed values. The CSV reader is a strict one-pass state
 * machine that stops with a message at the first malformed quote, while the tab reader accepts
 * unbalanced quotes and splits the text twice, first into lines and then into fields. Sparse cells
 * are rendered to text, sorted by row and column, and written as a CSV grid under a byte limit.
 * Both CSV writers share one quoting routine, which matches what the reader undoes.
 */
#include "grid/text_grid.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "grid/grid_messages.h"
#include "grid/number_text.h"

namespace ombrix::grid {
namespace {

std::string compact_json(const nlohmann::json& value) {
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string cell_text(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_number()) return number_text(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type != value.end() && type->is_string()) return type->get<std::string>();
  }
  return compact_json(value);
}

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Splits at `breaks` outside double quotes; quotes stay in the pieces.
// With `lines`, CR LF counts as one break and CR alone ends a line too.
std::vector<std::string_view> split_minding_quotes(std::string_view text, bool lines) {
  // The pieces are views into text and must not outlive its characters. There is at least one,
  // even for empty input, and a break at the end leaves an empty last piece.
  std::vector<std::string_view> pieces;
  bool in_quotes = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
        } else {
          in_quotes = false;
        }
      }
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (lines && (c == '\n' || c == '\r')) {
      pieces.push_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    } else if (!lines && c == '\t') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

GridValue field_value(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      text.push_back(inner[i]);
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    if (text.empty()) return GridEmpty{};
    // Quoted content is not typed: TRUE or 12 in quotes stays text, which is what lets
    // grid_value_to_text write such texts and get them back.
    return text;
  }
  return grid_value_from_text(raw);
}

}  // namespace

Result<CsvRecords, std::string> parse_csv_records(std::string_view text) {
  enum class Position { FieldStart, Unquoted, Quoted, AfterQuote };
  CsvRecords records;
  std::vector<std::string> record;
  std::string field;
  Position position = Position::FieldStart;
  // True only just after a line end, so that a final one does not add an empty record; a comma or
  // a field's first character clears it.
  bool at_record_start = false;
  // A CR ends the record at once, and this flag drops the LF of a CR LF pair so that it does not
  // end a second one.
  bool skip_lf = false;

  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
    position = Position::FieldStart;
    at_record_start = false;
  };
  auto end_record = [&] {
    record.push_back(std::move(field));
    field.clear();
    records.push_back(std::move(record));
    record.clear();
    position = Position::FieldStart;
    at_record_start = true;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_lf) {
      skip_lf = false;
      if (c == '\n') continue;
    }
    switch (position) {
      case Position::Quoted:
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            ++i;
          } else {
            position = Position::AfterQuote;
          }
        } else {
          field.push_back(c);
        }
        break;
      case Position::AfterQuote:
        if (c == '\n') {
          end_record();
        } else if (c == '\r') {
          end_record();
          skip_lf = true;
        } else if (c == ',') {
          end_field();
        } else {
          return make_err(std::string(user_message(GridMessageKey::csv_characters_after_closing_quote)));
        }
        break;
      case Position::FieldStart:
      case Position::Unquoted:
        if (c == '\n') {
          end_record();
        } else if (c == '\r') {
          end_record();
          skip_lf = true;
        } else if (c == ',') {
          end_field();
        } else if (c == '"') {
          // A quote may open a field only as its first character: ab"c fails here, and so does a
          // blank before the quote.
          if (position == Position::Unquoted) {
            return make_err(std::string(user_message(GridMessageKey::csv_quote_in_unquoted_field)));
          }
          position = Position::Quoted;
          at_record_start = false;
        } else {
          field.push_back(c);
          position = Position::Unquoted;
          at_record_start = false;
        }
        break;
    }
  }
  if (position == Position::Quoted) {
    return make_err(std::string(user_message(GridMessageKey::csv_unclosed_quoted_field)));
  }
  // Closes a record that has no line end: a, LF, b gives two records, but a, LF only one. After a
  // final comma the flag is false, so the empty last field is kept.
  if (!text.empty() && !at_record_start) end_record();
  return records;
}

std::string write_csv_text(const CsvRecords& rows) {
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.append("\r\n");
    // A last record of one empty field would vanish as a final line end
    // (or as the empty text); quoting it keeps it.
    if (r + 1 == rows.size() && rows[r].size() == 1 && rows[r][0].empty()) {
      out.append("\"\"");
      break;
    }
    for (std::size_t f = 0; f < rows[r].size(); ++f) {
      if (f > 0) out.push_back(',');
      append_csv_field(out, rows[r][f]);
    }
  }
  return out;
}

std::optional<std::string> cells_to_text_grid(std::span<const SparseCell> cells,
                                              std::size_t max_bytes) {
  // The maps sort the cells, so input order matters only for repeated positions, where the last
  // value wins.
  std::map<std::uint32_t, std::map<std::uint32_t, std::string>> texts;
  std::uint32_t last_column = 0;
  for (const auto& cell : cells) {
    if (!cell.value || cell.value->is_null()) continue;
    texts[cell.row][cell.column] = cell_text(*cell.value);
    last_column = std::max(last_column, cell.column);
  }
  if (texts.empty()) return std::string();
  const std::uint32_t last_row = texts.rbegin()->first;

  std::string out;
  std::string field;
  // A 64-bit counter can pass the largest 32-bit row, so the loop ends even when last_row is
  // 4294967295.
  for (std::uint64_t row = 0; row <= last_row; ++row) {
    if (row > 0) out.append("\r\n");
    const auto found = texts.find(static_cast<std::uint32_t>(row));
    if (found == texts.end()) {
      // The limit is tested before appending, so a far cell is refused before its commas are
      // built. A row without cells needs last_column commas, which separate last_column + 1 empty
      // fields.
      if (out.size() + last_column > max_bytes) return std::nullopt;
      out.append(last_column, ',');
      continue;
    }
    std::uint32_t column = 0;
    for (const auto& [at, text] : found->second) {
      // column is the field the output already stands at, so the difference is the number of
      // commas due: from column 0 to a cell in column 2 it is two.
      if (out.size() + (at - column) > max_bytes) return std::nullopt;
      out.append(at - column, ',');
      column = at;
      field.clear();
      append_csv_field(field, text);
      if (out.size() + field.size() > max_bytes) return std::nullopt;
      out.append(field);
    }
    if (out.size() + (last_column - column) > max_bytes) return std::nullopt;
    out.append(last_column - column, ',');
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

TabGrid parse_tsv_grid(std::string_view text) {
  // Quotes have to be minded from the first split on, as a quoted field may hold line breaks and
  // tabs; field_value takes them off last.
  std::vector<std::string_view> lines = split_minding_quotes(text, true);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  TabGrid grid;
  std::size_t width = 0;
  for (const auto line : lines) {
    std::vector<GridValue> row;
    if (line.empty()) {
      row.emplace_back(GridEmpty{});
    } else {
      for (const auto raw : split_minding_quotes(line, false)) row.push_back(field_value(raw));
    }
    width = std::max(width, row.size());
    grid.push_back(std::move(row));
  }
  for (auto& row : grid) row.resize(width, GridEmpty{});
  return grid;
}

GridValue grid_value_from_text(std::string_view text) {
  if (text.empty()) return GridEmpty{};
  if (text == "TRUE") return true;
  if (text == "FALSE") return false;
  if (const auto number = is_plain_number(text)) return *number;
  return std::string(text);
}

std::optional<double> is_plain_number(std::string_view text) {
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was one; each part of the number needs at
  // least one, so "1." and "1e" fail.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  // The scan has settled the form, so what can still fail is the range, as with 1e400.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string grid_value_to_text(const GridValue& value) {
  if (std::holds_alternative<GridEmpty>(value)) return {};
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "TRUE" : "FALSE";
  if (const auto* number = std::get_if<double>(&value)) return number_text(*number);
  const auto& text = std::get<std::string>(value);
  if (text.empty()) return {};
  // Text is quoted whether or not it holds special characters, so that the text 12 comes back as
  // text and not as a number. An empty text has left above as nothing and comes back as an empty
  // cell.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace ombrix::grid
