/*
 * Reads and writes the provider settings through two separate descriptions of the same keys. The
 * record_spec tables drive reading, and provider_settings_json_text writes by hand with a
 * JsonWriter. A key added to or renamed in one must be changed in the other as well, or a written
 * file will no longer read back.
 */
#include "wire_records/provider_settings.h"

#include "core/json_writer.h"

namespace ombrix {

namespace {

// The caller must have written the key already, since this adds only the object that is its value.
void write_setting(JsonWriter& writer, const ProviderSetting& setting) {
  writer.begin_object()
      .member("mode", setting.mode)
      .nullable_member("endpoint", setting.endpoint)
      .nullable_member("model", setting.model)
      .end_object();
}

}  // namespace

const RecordSpec<ProviderSetting>& ProviderSetting::record_spec() {
  using R = ProviderSetting;
  static const RecordSpec<R> spec{"ProviderSetting",
                                  {required_field<&R::mode>("mode"),
                                   optional_field<&R::endpoint>("endpoint"),
                                   optional_field<&R::model>("model")}};
  return spec;
}

const RecordSpec<RankingSetting>& RankingSetting::record_spec() {
  using R = RankingSetting;
  static const RecordSpec<R> spec{"RankingSetting", {required_field<&R::mode>("mode")}};
  return spec;
}

// The three capabilities are required and only ranking may be missing, so a file without "rerank"
// is refused as a whole.
const RecordSpec<ProviderSettingsFile>& ProviderSettingsFile::record_spec() {
  using R = ProviderSettingsFile;
  static const RecordSpec<R> spec{"ProviderSettingsFile",
                                  {required_field<&R::llm>("llm"),
                                   required_field<&R::embedding>("embedding"),
                                   required_field<&R::rerank>("rerank"),
                                   optional_field<&R::ranking>("ranking")}};
  return spec;
}

std::string provider_settings_json_text(const ProviderSettingsFile& settings) {
  JsonWriter writer;
  writer.begin_object();
  write_setting(writer.key("llm"), settings.llm);
  write_setting(writer.key("embedding"), settings.embedding);
  write_setting(writer.key("rerank"), settings.rerank);
  // The key is written before the choice, so both branches must add exactly one value: the object
  // with the mode, or null.
  writer.key("ranking");
  if (settings.ranking) {
    writer.begin_object().member("mode", settings.ranking->mode).end_object();
  } else {
    writer.null();
  }
  writer.end_object();
  return writer.take();
}

}  // namespace ombrix
