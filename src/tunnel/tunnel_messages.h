// The texts of the tunnel, its modes and its credentials, each stored once
// under a key named for what it says; core/user_messages.h looks a key up and
// fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

// The order is binding: a key's position has to match its row in kTunnelMessages, so a new key and
// its text go in at the same place in both.
enum class TunnelMessageKey {
  named_tunnel_state_unreadable,
  named_tunnel_config_not_ready,
  finish_named_tunnel_config,
  tunnel_mode_unreadable,
  restart_then_enable_remote_access,
  tunnel_mode_save_failed,
  tunnel_mode_unchanged_retry,
  tunnel_component_unavailable,
  // Three keys for one cause, told apart by what the missing store prevents: saving, clearing or
  // reading the credential. The same next step, from the core messages, goes with each.
  named_tunnel_credential_not_saved_no_store,
  named_tunnel_credential_not_cleared_no_store,
  named_tunnel_credential_not_read_no_store,
  restart_or_reinstall_app,
  ingress_port_unavailable,
  free_port_and_restart,
  tunnel_connection_failed,
  local_mcp_unaffected_retry_later,
  named_config_invalid,
  fill_valid_domain_and_credential,
  named_config_locked_while_running,
  stop_tunnel_before_named_config,
  tunnel_client_missing,
};

// One row has holes: tunnel_client_missing takes two paths, each put where a {} stands, in order.
// The braces in finish_named_tunnel_config are JSON for the user to type; the service fetches that
// text without filling anything in.
inline constexpr UserMessage<TunnelMessageKey> kTunnelMessages[] = {
    {TunnelMessageKey::named_tunnel_state_unreadable, "命名隧道配置状态不可读写"},
    {TunnelMessageKey::named_tunnel_config_not_ready, "命名隧道配置未就绪"},
    {TunnelMessageKey::finish_named_tunnel_config, "请先用 ombrix invoke tunnel_named_configure '{\"input\":{\"hostname\":\"固定域名\",\"credential\":\"隧道凭据\"}}' 完成命名隧道配置，然后开启隧道"},
    {TunnelMessageKey::tunnel_mode_unreadable, "隧道模式偏好不可读"},
    {TunnelMessageKey::restart_then_enable_remote_access, "请重启应用后重试开启远程访问"},
    {TunnelMessageKey::tunnel_mode_save_failed, "隧道模式偏好保存失败，已中止切换"},
    {TunnelMessageKey::tunnel_mode_unchanged_retry, "当前隧道状态与模式偏好保持不变；请重试切换"},
    {TunnelMessageKey::tunnel_component_unavailable, "隧道组件不可用"},
    {TunnelMessageKey::named_tunnel_credential_not_saved_no_store, "系统凭据存储不可用，无法保存固定域名隧道凭据"},
    {TunnelMessageKey::named_tunnel_credential_not_cleared_no_store, "系统凭据存储不可用，无法清除固定域名隧道凭据"},
    {TunnelMessageKey::named_tunnel_credential_not_read_no_store, "系统凭据存储不可用，无法读取固定域名隧道凭据"},
    {TunnelMessageKey::restart_or_reinstall_app, "请重启应用后重试；若持续出现请重新安装应用"},
    {TunnelMessageKey::ingress_port_unavailable, "远程访问入口端口 127.0.0.1:17689 不可用"},
    {TunnelMessageKey::free_port_and_restart, "请关闭占用该端口的程序后重启应用"},
    {TunnelMessageKey::tunnel_connection_failed, "隧道连接失败"},
    {TunnelMessageKey::local_mcp_unaffected_retry_later, "本地 MCP 不受影响；请稍后重试开启远程访问"},
    {TunnelMessageKey::named_config_invalid, "命名隧道配置不合法"},
    {TunnelMessageKey::fill_valid_domain_and_credential, "请输入合法的固定域名（形如 tunnel.example.com，不含 https://、路径或端口）与非空的隧道凭据"},
    {TunnelMessageKey::named_config_locked_while_running, "隧道运行中无法修改命名隧道配置"},
    {TunnelMessageKey::stop_tunnel_before_named_config, "请先关闭远程访问隧道，再保存或清除命名隧道配置"},
    {TunnelMessageKey::tunnel_client_missing, "未找到隧道客户端程序 cloudflared：请把它放在 {}（或 {}）并设为可执行，然后重试开启远程访问，无需重启应用"},
};

// The argument's value is not used; its type selects this overload, so another key enum can have a
// table and overload of its own.
constexpr std::span<const UserMessage<TunnelMessageKey>> user_message_table(TunnelMessageKey) { return kTunnelMessages; }
// Checked by the compiler, so a row added or moved out of order stops the build and does not show
// a user the wrong text.
static_assert(user_messages_in_key_order(kTunnelMessages), "kTunnelMessages rows must follow TunnelMessageKey's order");

}  // namespace ombrix
