/*
 * Defines how the three route records are read: each spec ties the name of a captured segment to
 * the member it fills. The specs are function-local statics, built on first call and then shared
 * by reference.
 */
#include "wire_records/viewer_params.h"

namespace ombrix {

const RecordSpec<AppPath>& AppPath::record_spec() {
  using R = AppPath;
  static const RecordSpec<R> spec{"AppPath", {required_field<&R::app>("app")}};
  return spec;
}

const RecordSpec<AppSessionPath>& AppSessionPath::record_spec() {
  using R = AppSessionPath;
  static const RecordSpec<R> spec{"AppSessionPath",
                                  {required_field<&R::app>("app"),
                                   required_field<&R::public_session_id>("public_session_id")}};
  return spec;
}

const RecordSpec<AppSessionAssetPath>& AppSessionAssetPath::record_spec() {
  using R = AppSessionAssetPath;
  // Field order matters: with both `app` and `asset_path` absent, the error names `app`.
  static const RecordSpec<R> spec{"AppSessionAssetPath",
                                  {required_field<&R::app>("app"),
                                   required_field<&R::public_session_id>("public_session_id"),
                                   required_field<&R::asset_path>("asset_path")}};
  return spec;
}

}  // namespace ombrix
