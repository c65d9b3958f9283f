// The texts of diagnostics: the runtime log, reports and their export, each
// stored once under a key named for what it says; core/user_messages.h looks a
// key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

// Gives each fixed Chinese text of the diagnostics code a compile-time key and hands the whole set
// to the generic message lookup. The enumerators take the values 0, 1, 2 and so on, and the table
// repeats them in that order, so a key's value is also its row's index: status_ok_label is 1 and
// its text "成功" sits in row 1. A new key therefore needs its row at the same position in the
// table, since inserting one shifts every later value. The accessor exposes the table by key type,
// and a compile-time check guards the order.
enum class DiagnosticsMessageKey {
  restart_app_or_reinstall,
  status_ok_label,
  status_error_label,
  // The limit is spelled out in the text, so a change to the size check has to be made here by
  // hand too.
  export_over_1_mib,
  export_file_name_undetermined,
  choose_plain_file_name,
  diagnostics_log_unavailable,
  diagnostics_log_query_failed,
  retry_export_later,
  cannot_write_diagnostics_file,
  choose_other_location_or_check_disk_space,
  // From here to tunnel_secret_rotated_event the texts name event kinds. "runtime_lifecycle" has
  // no key because rows of that kind are never exported.
  client_connected_event,
  client_disconnected_event,
  call_completed_event,
  tunnel_started_event,
  tunnel_stopped_event,
  tunnel_reconnected_event,
  tunnel_auth_succeeded_event,
  tunnel_auth_failed_event,
  tunnel_secret_rotated_event,
  export_to_file_title,
  export_name_must_be_plain,
  remove_drive_and_folders,
  export_name_too_long,
  shorten_file_name,
  // Promises that no file was created and nothing was cut short, so it fits only refusals made
  // before any write.
  narrow_time_range_no_file_created,
  runtime_not_ready_no_app_log,
  wait_for_runtime_or_copy_log_file,
  runtime_log_level_invalid,
  log_level_choices,
  runtime_log_folder_undetermined,
  runtime_log_query_invalid,
  // States the accepted query in words: start strictly before end, and a limit from 1 to 2000. It
  // must change together with that validation.
  check_time_range_and_limit,
  cannot_write_runtime_log_file,
  choose_other_location_no_file_created,
  export_runtime_log_title,
  export_redacted_note,
};

// The length is deduced from the rows, and inline gives all including files one shared array.
inline constexpr UserMessage<DiagnosticsMessageKey> kDiagnosticsMessages[] = {
    {DiagnosticsMessageKey::restart_app_or_reinstall, "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve"},
    {DiagnosticsMessageKey::status_ok_label, "成功"},
    {DiagnosticsMessageKey::status_error_label, "失败"},
    {DiagnosticsMessageKey::export_over_1_mib, "导出内容超出 1 MiB 上限"},
    {DiagnosticsMessageKey::export_file_name_undetermined, "无法确定导出文件名"},
    {DiagnosticsMessageKey::choose_plain_file_name, "请改选一个普通文件名后重试"},
    {DiagnosticsMessageKey::diagnostics_log_unavailable, "诊断日志库不可用"},
    {DiagnosticsMessageKey::diagnostics_log_query_failed, "诊断日志查询失败"},
    {DiagnosticsMessageKey::retry_export_later, "请稍后重试导出"},
    {DiagnosticsMessageKey::cannot_write_diagnostics_file, "未能写出诊断日志文件"},
    {DiagnosticsMessageKey::choose_other_location_or_check_disk_space, "请改选保存位置或检查磁盘空间后重试"},
    {DiagnosticsMessageKey::client_connected_event, "客户端已连接"},
    {DiagnosticsMessageKey::client_disconnected_event, "客户端已断开"},
    {DiagnosticsMessageKey::call_completed_event, "调用完成"},
    {DiagnosticsMessageKey::tunnel_started_event, "隧道已开启"},
    {DiagnosticsMessageKey::tunnel_stopped_event, "隧道已关闭"},
    {DiagnosticsMessageKey::tunnel_reconnected_event, "隧道已重连"},
    {DiagnosticsMessageKey::tunnel_auth_succeeded_event, "隧道认证通过"},
    {DiagnosticsMessageKey::tunnel_auth_failed_event, "隧道认证拒绝"},
    {DiagnosticsMessageKey::tunnel_secret_rotated_event, "隧道密码已轮换"},
    {DiagnosticsMessageKey::export_to_file_title, "导出为文件"},
    {DiagnosticsMessageKey::export_name_must_be_plain, "导出文件名只能是文件名，不能包含路径"},
    {DiagnosticsMessageKey::remove_drive_and_folders, "请去掉盘符和目录后重试"},
    {DiagnosticsMessageKey::export_name_too_long, "导出文件名过长"},
    {DiagnosticsMessageKey::shorten_file_name, "请缩短文件名后重试"},
    {DiagnosticsMessageKey::narrow_time_range_no_file_created, "请缩小时间范围或关键字后重试；未创建任何文件，不会截断导出"},
    {DiagnosticsMessageKey::runtime_not_ready_no_app_log, "运行时尚未就绪，无法读取应用内日志"},
    {DiagnosticsMessageKey::wait_for_runtime_or_copy_log_file, "请等待运行时就绪后重试；若启动失败，请直接从应用数据目录的固定位置复制日志文件"},
    {DiagnosticsMessageKey::runtime_log_level_invalid, "运行时日志级别取值非法"},
    {DiagnosticsMessageKey::log_level_choices, "level 只接受 trace、debug、info、warn、error"},
    {DiagnosticsMessageKey::runtime_log_folder_undetermined, "运行时日志目录尚未确定"},
    {DiagnosticsMessageKey::runtime_log_query_invalid, "运行时日志查询参数非法"},
    {DiagnosticsMessageKey::check_time_range_and_limit, "请检查起止时间（起始必须早于结束）与条数上限（1–2000）后重试"},
    {DiagnosticsMessageKey::cannot_write_runtime_log_file, "未能写出运行时日志文件"},
    {DiagnosticsMessageKey::choose_other_location_no_file_created, "请改选保存位置或检查磁盘空间后重试；未创建任何文件"},
    {DiagnosticsMessageKey::export_runtime_log_title, "导出运行时日志"},
    {DiagnosticsMessageKey::export_redacted_note, "已脱敏，不含敏感信息"},
};

// The parameter is unnamed because only its type matters: it selects this overload among those for
// other key enums. The returned span stays valid for the whole program, as the array has static
// storage.
constexpr std::span<const UserMessage<DiagnosticsMessageKey>> user_message_table(DiagnosticsMessageKey) { return kDiagnosticsMessages; }
// Checked wherever the header is included, so a misplaced row stops the build instead of pairing a
// key with another key's text.
static_assert(user_messages_in_key_order(kDiagnosticsMessages), "kDiagnosticsMessages rows must follow DiagnosticsMessageKey's order");

}  // namespace ombrix
