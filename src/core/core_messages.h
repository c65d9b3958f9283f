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
};

inline constexpr UserMessage<CoreMessageKey> kCoreMessages[] = {
    {CoreMessageKey::cancelled, "已取消"},
    {CoreMessageKey::retry_later, "请稍后重试"},
    {CoreMessageKey::wait_for_runtime_latin, "请等待运行时启动完成后重试"},
};

constexpr std::span<const UserMessage<CoreMessageKey>> user_message_table(CoreMessageKey) { return kCoreMessages; }
static_assert(user_messages_in_key_order(kCoreMessages), "kCoreMessages rows must follow CoreMessageKey's order");

}  // namespace ombrix
