// The texts about reading an office package, which the spreadsheet engine and
// the knowledge import also say, each stored once under a key named for what
// it says; core/user_messages.h looks a key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class OoxmlMessageKey {
  not_valid_xlsx_package_prefix,
  element_not_closed,
  missing_workbook_rels,
  zip_directory_not_found,
  spanned_zip_unsupported,
  zip_directory_misplaced,
  zip_directory_mismatch,
  zip_entry_mismatch,
  zip_entry_encrypted,
  zip_entry_method_unsupported,
  zip_data_damaged,
  missing_workbook_part,
  styles_over_entry_limit,
  column_outside_sheet,
  doctype_not_accepted,
  xml_malformed_at,
  element_nesting_over_limit,
  part_over_byte_limit,
  part_inflation_over_ratio,
  part_parse_failed_because,
  package_over_cell_limit,
  package_over_sheet_limit,
  sheet_over_cell_limit,
  duplicate_package_entry,
  sheet_relationship_missing,
  sheet_relationship_id_empty,
  missing_sheet_part,
  row_outside_sheet,
  cell_outside_sheet,
  cannot_read_part_because,
  missing_part,
  unpacked_package_over_byte_limit,
};

inline constexpr UserMessage<OoxmlMessageKey> kOoxmlMessages[] = {
    {OoxmlMessageKey::not_valid_xlsx_package_prefix, "不是有效的 XLSX 包："},
    {OoxmlMessageKey::element_not_closed, "元素未闭合"},
    {OoxmlMessageKey::missing_workbook_rels, "缺少 xl/_rels/workbook.xml.rels"},
    {OoxmlMessageKey::zip_directory_not_found, "找不到 ZIP 目录（文件不完整，或不是 ZIP 包）"},
    {OoxmlMessageKey::spanned_zip_unsupported, "分卷 ZIP 包不受支持"},
    {OoxmlMessageKey::zip_directory_misplaced, "ZIP 目录不在包中记录的位置（文件被截断、拼接或已损坏），条目无法按原样读取"},
    {OoxmlMessageKey::zip_directory_mismatch, "ZIP 目录与包中的条目不符（文件已损坏）"},
    {OoxmlMessageKey::zip_entry_mismatch, "ZIP 条目与目录记录不符（文件已损坏）"},
    {OoxmlMessageKey::zip_entry_encrypted, "ZIP 条目已加密"},
    {OoxmlMessageKey::zip_entry_method_unsupported, "ZIP 条目的压缩方式不受支持"},
    {OoxmlMessageKey::zip_data_damaged, "ZIP 数据已损坏"},
    {OoxmlMessageKey::missing_workbook_part, "缺少 xl/workbook.xml"},
    {OoxmlMessageKey::styles_over_entry_limit, "xl/styles.xml 超出 {} 个样式条目上限"},
    {OoxmlMessageKey::column_outside_sheet, "列超出工作表范围（第 {} 列）"},
    {OoxmlMessageKey::doctype_not_accepted, "不接受文档类型声明"},
    {OoxmlMessageKey::xml_malformed_at, "XML 格式错误（第 {} 行第 {} 列）"},
    {OoxmlMessageKey::element_nesting_over_limit, "元素嵌套超过 {} 层的上限"},
    {OoxmlMessageKey::part_over_byte_limit, "{} 超出 {} 字节上限"},
    {OoxmlMessageKey::part_inflation_over_ratio, "部件 {} 由 {} 字节解压为 {} 字节，超过 {} 倍的压缩比上限（疑似压缩炸弹）"},
    {OoxmlMessageKey::part_parse_failed_because, "{} 解析失败：{}"},
    {OoxmlMessageKey::package_over_cell_limit, "XLSX 包超出 {} 个单元格上限"},
    {OoxmlMessageKey::package_over_sheet_limit, "XLSX 包超出 {} 个工作表上限"},
    {OoxmlMessageKey::sheet_over_cell_limit, "工作表 {} 超出 {} 个单元格上限"},
    {OoxmlMessageKey::duplicate_package_entry, "XLSX 包含两个同名条目 {}，无法确定应读取哪一个"},
    {OoxmlMessageKey::sheet_relationship_missing, "工作表 {} 的关系 {} 不存在"},
    {OoxmlMessageKey::sheet_relationship_id_empty, "工作表 {} 的关系 ID 为空，找不到它的工作表部件"},
    {OoxmlMessageKey::missing_sheet_part, "缺少工作表部件 {}"},
    {OoxmlMessageKey::row_outside_sheet, "行号超出工作表范围（第 {} 行）"},
    {OoxmlMessageKey::cell_outside_sheet, "单元格超出工作表范围（{}）"},
    {OoxmlMessageKey::cannot_read_part_because, "无法读取 {}：{}"},
    {OoxmlMessageKey::missing_part, "缺少 {}"},
    {OoxmlMessageKey::unpacked_package_over_byte_limit, "XLSX 包解压后总量超出 {} 字节上限"},
};

constexpr std::span<const UserMessage<OoxmlMessageKey>> user_message_table(OoxmlMessageKey) { return kOoxmlMessages; }
static_assert(user_messages_in_key_order(kOoxmlMessages), "kOoxmlMessages rows must follow OoxmlMessageKey's order");

}  // namespace ombrix
