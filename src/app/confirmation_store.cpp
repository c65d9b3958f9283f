#include "app/confirmation_store.h"

#include <algorithm>

#include "app/app_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::app {

namespace {

constexpr auto kHandleLifetime = std::chrono::seconds(60);
constexpr const char* kReconfirm = user_message(AppMessageKey::confirm_again_before_delete);

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

ErrorEnvelope refusal(const char* message, const char* next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, message, next_step);
}

}  // namespace

ConfirmationStore::ConfirmationStore(const Clock& clock, RandomSource& random)
    : clock_(clock), random_(random) {}

ConfirmationHandle ConfirmationStore::insert(const std::string& target_id, std::uint64_t approval_value,
                                             std::uint8_t option) {
  std::string handle = uuid_v4(random_);
  const auto now = clock_.now_steady();
  Entry entry{target_id, now + kHandleLifetime, approval_value, option, false};
  std::lock_guard lock(mutex_);
  forget_old_entries(now);
  if (entries_.insert_or_assign(handle, std::move(entry)).second) issue_order_.push_back(handle);
  return ConfirmationHandle{std::move(handle), 60};
}

void ConfirmationStore::forget_old_entries(std::chrono::steady_clock::time_point now) {
  while (!issue_order_.empty()) {
    const auto oldest = entries_.find(issue_order_.front());
    const bool long_expired = oldest != entries_.end() && now - oldest->second.expires_at > kKeptAfterExpiry;
    if (!long_expired && issue_order_.size() < kKeptHandles) return;
    if (oldest != entries_.end()) entries_.erase(oldest);
    issue_order_.pop_front();
  }
}

std::size_t ConfirmationStore::kept_handles() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<ConfirmationHandle, ErrorEnvelope> ConfirmationStore::issue_workbook_delete(
    const std::string& workbook_id) {
  if (blank(workbook_id)) return make_err(refusal(user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_workbook_to_delete)));
  return insert(workbook_id, 0, kWorkbookOption);
}

Result<ConfirmationHandle, ErrorEnvelope> ConfirmationStore::issue_document_delete(
    const std::string& document_id, std::uint64_t approval_value, bool discard_unsaved) {
  if (blank(document_id)) return make_err(refusal(user_message(AppMessageKey::missing_document_id), user_message(AppMessageKey::choose_document_again_short)));
  return insert(document_id, approval_value, discard_unsaved ? 1 : 0);
}

Status<ErrorEnvelope> ConfirmationStore::consume_workbook_delete(const std::string& workbook_id,
                                                                 const std::string& handle) {
  if (blank(handle)) return make_err(refusal(user_message(AppMessageKey::missing_confirmation_token), kReconfirm));
  const auto now = clock_.now_steady();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(handle);
  if (found == entries_.end()) return make_err(refusal(user_message(AppMessageKey::confirmation_token_invalid), kReconfirm));
  Entry& entry = found->second;
  if (entry.used) return make_err(refusal(user_message(AppMessageKey::confirmation_token_used), kReconfirm));
  if (now > entry.expires_at) return make_err(refusal(user_message(AppMessageKey::confirmation_expired), kReconfirm));
  if (entry.target_id != workbook_id) {
    return make_err(refusal(user_message(AppMessageKey::confirmation_differs_from_workbook), user_message(AppMessageKey::check_then_confirm_again)));
  }
  entry.used = true;
  return Unit{};
}

Result<DocumentDeleteApproval, ErrorEnvelope> ConfirmationStore::consume_document_delete(
    const std::string& document_id, const std::string& handle) {
  if (blank(handle)) return make_err(refusal(user_message(AppMessageKey::missing_confirmation_token), kReconfirm));
  const auto now = clock_.now_steady();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(handle);
  if (found == entries_.end()) return make_err(refusal(user_message(AppMessageKey::confirmation_token_invalid), kReconfirm));
  Entry& entry = found->second;
  if (entry.used || now > entry.expires_at || entry.target_id != document_id) {
    return make_err(refusal(user_message(AppMessageKey::confirmation_token_invalid_or_expired), kReconfirm));
  }
  if (entry.option == kWorkbookOption) return make_err(refusal(user_message(AppMessageKey::confirmation_token_invalid), kReconfirm));
  entry.used = true;
  return DocumentDeleteApproval{entry.approval_value, entry.option == 1};
}

}  // namespace ombrix::app
