// The texts of the viewer, each stored once under a key named for what it
// says; core/user_messages.h looks a key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

// Order is part of this enum's contract: the rows of kViewerMessages must follow it, so a new key
// goes in here and its text at the matching place in the table. Values count from zero, so
// workbook_missing_or_deleted is 2 and its text is row 2, after the rows for 0 and 1. The routes
// often use keys in pairs, one telling what happened and one telling what to do next, such as
// viewer_session_ingress_mismatch with reopen_with_original_link.
enum class ViewerMessageKey {
  get_new_viewer_link,
  cannot_handle_viewer_open,
  workbook_missing_or_deleted,
  confirm_workbook_local_then_new_link,
  document_missing_or_deleted,
  confirm_document_local_then_new_link,
  link_expired_or_used,
  link_already_used,
  link_expired,
  missing_resource_id,
  give_resource_to_open,
  message_over_1_mib,
  shrink_request,
  message_must_be_utf8_json,
  frame_format_invalid,
  only_request_frames,
  request_id_invalid,
  viewer_session_expired,
  viewer_connections_at_limit,
  close_extra_tabs,
  ai_connection_off_no_viewer_links,
  enable_ai_connection_then_new_link,
  sheet_not_found,
  reopen_workbook_then_retry,
  request_timed_out,
  narrow_range,
  read_requests_at_limit,
  wait_for_current_request,
  viewer_read_only_notice,
  missing_nonce,
  viewer_session_not_authenticated,
  viewer_session_ingress_mismatch,
  reopen_with_original_link,
  runtime_not_ready_viewer_unavailable,
  wait_for_runtime_then_new_link,
  cannot_open_link,
  json_duplicate_key,
};

// Callers name a key and never repeat a text, so wording can change here alone. The texts of
// cannot_open_link and viewer_read_only_notice go into HTML in viewer_pages.cpp without escaping,
// so those two must stay free of markup characters such as < and &. The table is constexpr, which
// lets constants such as kReadOnlyNotice and kRelink be looked up while compiling.
inline constexpr UserMessage<ViewerMessageKey> kViewerMessages[] = {
    {ViewerMessageKey::get_new_viewer_link, "请在 AI 对话中重新获取浏览器打开链接"},
    {ViewerMessageKey::cannot_handle_viewer_open, "无法处理浏览器打开请求"},
    {ViewerMessageKey::workbook_missing_or_deleted, "工作簿不存在或已删除"},
    {ViewerMessageKey::confirm_workbook_local_then_new_link, "请确认工作簿仍在本地后重新获取链接"},
    {ViewerMessageKey::document_missing_or_deleted, "文档不存在或已删除"},
    {ViewerMessageKey::confirm_document_local_then_new_link, "请确认文档仍在本地后重新获取链接"},
    {ViewerMessageKey::link_expired_or_used, "链接已失效或已使用，需要重新获取"},
    {ViewerMessageKey::link_already_used, "该链接已使用，每个链接只能打开一次"},
    {ViewerMessageKey::link_expired, "链接已过期"},
    {ViewerMessageKey::missing_resource_id, "缺少资源标识"},
    {ViewerMessageKey::give_resource_to_open, "请提供要打开的资源后重试"},
    {ViewerMessageKey::message_over_1_mib, "消息超过 1 MiB 上限"},
    {ViewerMessageKey::shrink_request, "请缩小请求后重试"},
    {ViewerMessageKey::message_must_be_utf8_json, "消息必须是 UTF-8 JSON"},
    {ViewerMessageKey::frame_format_invalid, "帧格式无效"},
    {ViewerMessageKey::only_request_frames, "仅接受 request 帧"},
    {ViewerMessageKey::request_id_invalid, "requestId 无效"},
    {ViewerMessageKey::viewer_session_expired, "浏览器会话已失效，需要重新打开"},
    {ViewerMessageKey::viewer_connections_at_limit, "该浏览器会话的连接数已达上限"},
    {ViewerMessageKey::close_extra_tabs, "请关闭多余标签页后重试"},
    {ViewerMessageKey::ai_connection_off_no_viewer_links, "AI 连接已关闭，无法签发新的浏览器打开链接"},
    {ViewerMessageKey::enable_ai_connection_then_new_link, "请开启 AI 连接后重新获取链接"},
    {ViewerMessageKey::sheet_not_found, "工作表不存在"},
    {ViewerMessageKey::reopen_workbook_then_retry, "请重新打开工作簿后重试"},
    {ViewerMessageKey::request_timed_out, "请求处理超时"},
    {ViewerMessageKey::narrow_range, "请缩小范围后重试"},
    {ViewerMessageKey::read_requests_at_limit, "进行中的只读请求已达上限"},
    {ViewerMessageKey::wait_for_current_request, "请等待当前请求完成后再试"},
    {ViewerMessageKey::viewer_read_only_notice, "此查看器为只读，未修改工作簿数据。"},
    {ViewerMessageKey::missing_nonce, "缺少 nonce"},
    {ViewerMessageKey::viewer_session_not_authenticated, "浏览器会话未通过认证"},
    {ViewerMessageKey::viewer_session_ingress_mismatch, "浏览器会话与访问入口不匹配"},
    {ViewerMessageKey::reopen_with_original_link, "请使用原链接重新打开"},
    {ViewerMessageKey::runtime_not_ready_viewer_unavailable, "运行时未就绪或已暂停，浏览器查看不可用"},
    {ViewerMessageKey::wait_for_runtime_then_new_link, "请等待运行时恢复后再重新获取链接"},
    {ViewerMessageKey::cannot_open_link, "无法打开此链接"},
    {ViewerMessageKey::json_duplicate_key, "JSON 对象含有重复字段"},
};

// The parameter has no name because its value is never read: its type alone selects this overload
// among the tables of other key enums. The span points at static storage, so it stays valid for
// the whole run.
constexpr std::span<const UserMessage<ViewerMessageKey>> user_message_table(ViewerMessageKey) { return kViewerMessages; }
// A row moved or inserted out of step with the enum stops the build here, before a key could show
// another key's text.
static_assert(user_messages_in_key_order(kViewerMessages), "kViewerMessages rows must follow ViewerMessageKey's order");

}  // namespace ombrix
