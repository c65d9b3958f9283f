// The texts of the records the rooms send and answer with, each stored once
// under a key named for what it says; core/user_messages.h looks a key up and
// fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class WireRecordsMessageKey {
  use_viewer_protocol,
  method_takes_no_params,
  invalid_attach_params,
  invalid_read_range_params,
  locator_unavailable,
};

inline constexpr UserMessage<WireRecordsMessageKey> kWireRecordsMessages[] = {
    {WireRecordsMessageKey::use_viewer_protocol, "请按只读查看器协议发送请求"},
    {WireRecordsMessageKey::method_takes_no_params, "该方法不接受参数"},
    {WireRecordsMessageKey::invalid_attach_params, "attach 参数无效"},
    {WireRecordsMessageKey::invalid_read_range_params, "read_range 参数无效"},
    {WireRecordsMessageKey::locator_unavailable, "位置不可用"},
};

constexpr std::span<const UserMessage<WireRecordsMessageKey>> user_message_table(WireRecordsMessageKey) { return kWireRecordsMessages; }
static_assert(user_messages_in_key_order(kWireRecordsMessages), "kWireRecordsMessages rows must follow WireRecordsMessageKey's order");

}  // namespace ombrix
