#pragma once
// The frames of the viewer socket: checking an incoming text into a request,
// and writing response, error and change frames. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "viewer/links.h"

namespace ombrix::viewer {

inline constexpr std::size_t kMaxViewerMessageBytes = 1024 * 1024;

struct ViewerRequest {
  std::string request_id;
  std::string method;
  nlohmann::json params;  // null when absent
};

// One change a change frame tells a session of.
struct ViewerChange {
  std::string resource_id;
  std::string sheet_id;
  std::string operation_id;
  std::string kind;
  std::vector<std::string> dirty_ranges;
  std::int64_t content_version = 0;
  ViewerApp app = ViewerApp::Sheets;
};

enum class DuplicateCheck { NoDuplicate, Duplicate, Unreadable };

Result<ViewerRequest, ErrorEnvelope> parse_request_frame(std::string_view payload, ViewerApp app);
Status<ErrorEnvelope> validate_request_method(ViewerApp app, std::string_view method, const nlohmann::json& params);
// Whether the top-level object of `text` names a member twice.
DuplicateCheck find_duplicate_members(std::string_view text);

std::string write_response_frame(std::string_view request_id, const nlohmann::json& result);
std::string write_error_frame(const std::optional<std::string>& request_id, const ErrorEnvelope& envelope);
std::string write_change_frame(const ViewerChange& change);

}  // namespace ombrix::viewer
