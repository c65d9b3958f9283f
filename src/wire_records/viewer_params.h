#pragma once
// Captured path segments of the browser viewer's routes, read before a
// handler runs. Every key is required text; other captured names are ignored.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wire_records/record_reader.h"

namespace ombrix {

// Captured parameters as the router gives them: name and percent-decoded
// value, in the order of the route template. Read a record below with
// from_path_params<T>(params): the list is walked once, a name captured twice
// is refused with "duplicate field", and the first key without a value in
// declaration order with "missing field".
using PathParams = std::vector<std::pair<std::string, std::string>>;

// "/{app}/open"
struct AppPath {
  std::string app;

  static const RecordSpec<AppPath>& record_spec();
  bool operator==(const AppPath&) const = default;
};

// "/{app}/session/{public_session_id}/" and ".../ws"
struct AppSessionPath {
  std::string app;
  std::string public_session_id;

  static const RecordSpec<AppSessionPath>& record_spec();
  bool operator==(const AppSessionPath&) const = default;
};

// "/{app}/session/{public_session_id}/{*asset_path}"
struct AppSessionAssetPath {
  std::string app;
  std::string public_session_id;
  std::string asset_path;

  static const RecordSpec<AppSessionAssetPath>& record_spec();
  bool operator==(const AppSessionAssetPath&) const = default;
};

}  // namespace ombrix
