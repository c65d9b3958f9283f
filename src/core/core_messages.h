// The texts that no one room owns: the words rooms with nothing else in common
// share, each stored once under a key named for what it says;
// core/user_messages.h looks a key up and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class CoreMessageKey {
  cancelled,
  retry_later,
  wait_for_runtime_latin,
  retry_or_restart_app,
  start_credential_store_then_retry,
  restart_app_and_retry,
};

inline constexpr UserMessage<CoreMessageKey> kCoreMessages[] = {
    {CoreMessageKey::cancelled, "已取消"},
    {CoreMessageKey::retry_later, "请稍后重试"},
    {CoreMessageKey::wait_for_runtime_latin, "请等待运行时启动完成后重试"},
    {CoreMessageKey::retry_or_restart_app, "请重试；若问题持续请重启应用"},
    {CoreMessageKey::start_credential_store_then_retry,
     "系统凭据存储（Secret Service，例如 gnome-keyring）在当前会话中不可用：请在图形桌面会话中启动 ombrix；"
     "没有桌面时，先运行 dbus-run-session -- bash，在其中运行 gnome-keyring-daemon --unlock --components=secrets，"
     "输入一个钥匙环密码后按 Ctrl-D，再在同一终端中重新启动 ombrix，然后重试"},
    {CoreMessageKey::restart_app_and_retry, "请重启应用后重试"},
};

constexpr std::span<const UserMessage<CoreMessageKey>> user_message_table(CoreMessageKey) { return kCoreMessages; }
static_assert(user_messages_in_key_order(kCoreMessages), "kCoreMessages rows must follow CoreMessageKey's order");

}  // namespace ombrix
