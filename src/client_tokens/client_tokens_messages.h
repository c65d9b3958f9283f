// The texts of client tokens, each stored once under a key named for what it
// says; core/user_messages.h looks a key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class ClientTokensMessageKey {
  token_commit_unknown,
  keep_locked_and_restart,
  token_store_unavailable,
  client_id_taken,
  use_new_client_id,
  client_id_missing_or_revoked,
  choose_active_client,
  token_operation_failed,
  token_runtime_not_ready,
  token_verifier_refresh_failed,
  restart_to_reload_token_state,
  token_state_load_failed,
  token_list_unavailable,
};

inline constexpr UserMessage<ClientTokensMessageKey> kClientTokensMessages[] = {
    {ClientTokensMessageKey::token_commit_unknown, "Token 持久化提交状态未知"},
    {ClientTokensMessageKey::keep_locked_and_restart, "请保持运行时锁定并重启应用以重载 Token 状态"},
    {ClientTokensMessageKey::token_store_unavailable, "Token 持久化暂不可用"},
    {ClientTokensMessageKey::client_id_taken, "clientId 已存在"},
    {ClientTokensMessageKey::use_new_client_id, "请使用新的 clientId 重试"},
    {ClientTokensMessageKey::client_id_missing_or_revoked, "clientId 不存在或已撤销"},
    {ClientTokensMessageKey::choose_active_client, "请从 Token 列表选择 active 客户端"},
    {ClientTokensMessageKey::token_operation_failed, "Token 操作失败"},
    {ClientTokensMessageKey::token_runtime_not_ready, "Token 运行时尚未就绪"},
    {ClientTokensMessageKey::token_verifier_refresh_failed, "Token 校验器刷新失败"},
    {ClientTokensMessageKey::restart_to_reload_token_state, "请重启应用以重新加载 Token 状态"},
    {ClientTokensMessageKey::token_state_load_failed, "Token 状态加载失败"},
    {ClientTokensMessageKey::token_list_unavailable, "Token 列表暂不可用"},
};

constexpr std::span<const UserMessage<ClientTokensMessageKey>> user_message_table(ClientTokensMessageKey) { return kClientTokensMessages; }
static_assert(user_messages_in_key_order(kClientTokensMessages), "kClientTokensMessages rows must follow ClientTokensMessageKey's order");

}  // namespace ombrix
