// The texts about cells and workbooks that both the workbook side and the
// spreadsheet engine say, each stored once under a key named for what it says;
// core/user_messages.h looks a key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class GridMessageKey {
  range_write_missing_values,
  cell_text_too_long,
  cell_value_type_unsupported,
  csv_characters_after_closing_quote,
  csv_quote_in_unquoted_field,
  csv_unclosed_quoted_field,
  list_separator,
  workbook_has_no_sheets,
};

inline constexpr UserMessage<GridMessageKey> kGridMessages[] = {
    {GridMessageKey::range_write_missing_values, "range.write 缺少 values"},
    {GridMessageKey::cell_text_too_long, "单元格文本超过上限"},
    {GridMessageKey::cell_value_type_unsupported, "单元格值类型不受支持"},
    {GridMessageKey::csv_characters_after_closing_quote, "CSV 的引号字段在结束引号之后还有字符"},
    {GridMessageKey::csv_quote_in_unquoted_field, "CSV 的未加引号字段中含有引号"},
    {GridMessageKey::csv_unclosed_quoted_field, "CSV 含有未闭合的引号字段"},
    {GridMessageKey::list_separator, "、"},
    {GridMessageKey::workbook_has_no_sheets, "工作簿没有工作表"},
};

constexpr std::span<const UserMessage<GridMessageKey>> user_message_table(GridMessageKey) { return kGridMessages; }
static_assert(user_messages_in_key_order(kGridMessages), "kGridMessages rows must follow GridMessageKey's order");

}  // namespace ombrix
