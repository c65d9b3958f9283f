// The texts of updates: checking, downloading and installing them, each stored
// once under a key named for what it says; core/user_messages.h looks a key up
// and fills its holes.
//
// Header-only and constexpr: any thread may call; nothing is owned.
#pragma once

#include <span>

#include "core/user_messages.h"

namespace ombrix {

enum class UpdatesMessageKey {
  cannot_prepare_update,
  save_work_and_retry,
  cannot_check_for_updates,
  check_network,
  update_manifest_invalid,
  retry_later_or_contact_support,
  update_signature_invalid,
  update_not_installed_app_usable,
  update_source_untrusted,
  package_not_downloaded_app_usable,
  update_cancelled,
  unsaved_work_kept_update_later,
  no_pending_update,
  check_for_updates_first,
  update_unfinished_work_saved,
  restart_and_check_updates,
  invalid_update_action,
  choose_update_now_or_later,
};

inline constexpr UserMessage<UpdatesMessageKey> kUpdatesMessages[] = {
    {UpdatesMessageKey::cannot_prepare_update, "无法准备更新"},
    {UpdatesMessageKey::save_work_and_retry, "请保存工作后重试"},
    {UpdatesMessageKey::cannot_check_for_updates, "无法检查更新"},
    {UpdatesMessageKey::check_network, "请确认网络后重试"},
    {UpdatesMessageKey::update_manifest_invalid, "更新清单无效"},
    {UpdatesMessageKey::retry_later_or_contact_support, "请稍后重试或联系支持"},
    {UpdatesMessageKey::update_signature_invalid, "更新签名无效"},
    {UpdatesMessageKey::update_not_installed_app_usable, "未安装该更新，应用可继续使用"},
    {UpdatesMessageKey::update_source_untrusted, "更新来源不受信任"},
    {UpdatesMessageKey::package_not_downloaded_app_usable, "未下载安装包，应用可继续使用"},
    {UpdatesMessageKey::update_cancelled, "已取消更新"},
    {UpdatesMessageKey::unsaved_work_kept_update_later, "未保存的工作已保留，可稍后再次更新"},
    {UpdatesMessageKey::no_pending_update, "没有可安装的更新"},
    {UpdatesMessageKey::check_for_updates_first, "请先检查更新"},
    {UpdatesMessageKey::update_unfinished_work_saved, "更新未完成，工作已保存"},
    {UpdatesMessageKey::restart_and_check_updates, "请重启应用后再次检查更新"},
    {UpdatesMessageKey::invalid_update_action, "更新动作无效"},
    {UpdatesMessageKey::choose_update_now_or_later, "请使用立即更新或稍后"},
};

constexpr std::span<const UserMessage<UpdatesMessageKey>> user_message_table(UpdatesMessageKey) { return kUpdatesMessages; }
static_assert(user_messages_in_key_order(kUpdatesMessages), "kUpdatesMessages rows must follow UpdatesMessageKey's order");

}  // namespace ombrix
