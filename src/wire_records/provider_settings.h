#pragma once
// The records of "provider-settings.json": one provider setting per model
// capability and an optional ranking setting. API keys are never part of
// them; they live in the credential store.

#include <optional>
#include <string>

#include "wire_records/record_reader.h"

namespace ombrix {

// The provider of one capability; the "mode" words belong to the knowledge
// service.
struct ProviderSetting {
  std::string mode;
  std::optional<std::string> endpoint;
  std::optional<std::string> model;

  static const RecordSpec<ProviderSetting>& record_spec();
  bool operator==(const ProviderSetting&) const = default;
};

struct RankingSetting {
  std::string mode;

  static const RecordSpec<RankingSetting>& record_spec();
  bool operator==(const RankingSetting&) const = default;
};

struct ProviderSettingsFile {
  ProviderSetting llm;
  ProviderSetting embedding;
  ProviderSetting rerank;
  std::optional<RankingSetting> ranking;

  static const RecordSpec<ProviderSettingsFile>& record_spec();
  bool operator==(const ProviderSettingsFile&) const = default;
};

// The file's content: compact JSON, keys in declaration order, an absent
// endpoint, model or ranking written as null (never left out).
std::string provider_settings_json_text(const ProviderSettingsFile& settings);

}  // namespace ombrix
