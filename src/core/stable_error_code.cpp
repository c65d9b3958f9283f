#include "core/stable_error_code.h"

#include "core/variant_names.h"

namespace ombrix {
namespace {

constexpr std::array<std::string_view, kStableErrorCodeCount> kWireTexts = {
    "UNAUTHORIZED",
    "AI_CONNECTION_DISABLED",
    "WORKBOOK_NOT_FOUND",
    "WORKBOOK_SESSION_NOT_READY",
    "WORKBOOK_WRITE_CONFLICT",
    "DOCUMENT_WRITE_CONFLICT",
    "DOCUMENT_NOT_FOUND",
    "DOCUMENT_SESSION_NOT_READY",
    "WORKBOOK_BUSY",
    "OPERATION_CANCELLED",
    "AI_WRITE_PAUSED",
    "INVALID_ARGUMENT",
    "PAYLOAD_TOO_LARGE",
    "SNAPSHOT_SAVE_FAILED",
    "EXPORT_FAILED",
    "RUNTIME_NOT_READY",
    "INTERNAL_ERROR",
    "KNOWLEDGE_NOT_FOUND",
    "KNOWLEDGE_NOT_READY",
    "INDEX_MODEL_INVALID",
    "PROVIDER_CONSENT_REQUIRED",
    "INTERACTION_REQUIRED",
    "TUNNEL_SECRET_REQUIRED",
    "TUNNEL_SECRET_INVALID",
};

constexpr std::size_t kShortestWireText = 12;
constexpr std::size_t kLongestWireText = 26;

// Candidates per length, so a strict read compares against at most a few
// texts of exactly the right size.
struct LengthIndex {
  std::array<std::array<std::int8_t, 4>, kLongestWireText + 1> by_length{};
  constexpr LengthIndex() {
    for (auto& slot : by_length) slot = {-1, -1, -1, -1};
    for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
      auto& slot = by_length[kWireTexts[i].size()];
      std::size_t n = 0;
      while (slot[n] != -1) ++n;
      slot[n] = static_cast<std::int8_t>(i);
    }
  }
};
constexpr LengthIndex kByLength{};

}  // namespace

const std::array<StableErrorCode, kStableErrorCodeCount>& all_stable_error_codes() {
  static constexpr auto codes = [] {
    std::array<StableErrorCode, kStableErrorCodeCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<StableErrorCode>(i);
    return all;
  }();
  return codes;
}

std::string_view wire_text(StableErrorCode code) {
  return kWireTexts[static_cast<std::size_t>(code)];
}

Result<StableErrorCode, std::string> stable_error_code_from_text(std::string_view text) {
  if (text.size() >= kShortestWireText && text.size() <= kLongestWireText) {
    for (std::int8_t index : kByLength.by_length[text.size()]) {
      if (index < 0) break;
      if (kWireTexts[static_cast<std::size_t>(index)] == text) {
        return static_cast<StableErrorCode>(index);
      }
    }
  }
  return make_err(unknown_variant_message(text, kWireTexts));
}

StableErrorCode stable_error_code_for_tool_error(std::string_view text) {
  auto code = stable_error_code_from_text(text);
  return code ? *code : StableErrorCode::InternalError;
}

std::optional<StableErrorCode> stable_error_code_for_stored_record(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto code = stable_error_code_from_text(*text);
  if (!code) return std::nullopt;
  return *code;
}

}  // namespace ombrix
