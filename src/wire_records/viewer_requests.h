#pragma once
// Parameters of the browser viewer's read-only request protocol. Before a
// request is handled its `params` value is checked against the record of its
// method; the record itself is not kept. Which method takes which record, and
// the refusal of a method the viewer does not know, belong to the viewer.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "wire_records/record_reader.h"
#include "core/result.h"

namespace ombrix {

// "read_range". Unknown keys are refused; the array form needs both texts.
struct ReadRangeParams {
  std::string sheet_id;
  std::string range;

  static const RecordSpec<ReadRangeParams>& record_spec();
  bool operator==(const ReadRangeParams&) const = default;
};

// "attach". Unknown keys are refused; the array form needs its one element
// (null for no version).
struct AttachParams {
  std::optional<std::int64_t> last_known_content_version;

  static const RecordSpec<AttachParams>& record_spec();
  bool operator==(const AttachParams&) const = default;
};

// The methods without parameters: no fields, any key refused ("unknown
// field `k`, there are no fields"), any array element refused.
struct EmptyParams {
  static const RecordSpec<EmptyParams>& record_spec();
  bool operator==(const EmptyParams&) const = default;
};

// Null, an object without keys and an empty array pass; anything else gets
// the reader's refusal.
Status<RecordReadError> read_empty_params(const nlohmann::json& params);

enum class ViewerParamsRecord : std::uint8_t { Empty, Attach, ReadRange };

// The parameter check of one request whose method takes `record`. "attach"
// reads its record only from an object with at least one key; every other
// value passes unread. A refusal is INVALID_ARGUMENT with the next step
// "请按只读查看器协议发送请求" and the message "该方法不接受参数",
// "attach 参数无效" or "read_range 参数无效"; the reader's text is dropped.
Status<ErrorEnvelope> check_viewer_params(ViewerParamsRecord record, const nlohmann::json& params);

}  // namespace ombrix
