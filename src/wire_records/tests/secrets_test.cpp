// A secret typed into a record (a provider API key, a tunnel credential) must
// never come back inside a refusal, whatever else is wrong with the input.

#include <string>
#include <vector>

#include "wire_records/access_inputs.h"
#include "wire_records/command_args.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;

constexpr std::string_view kSecret = "sk-Zq81-SECRET";

// Every way to spoil the other fields of a record whose `secret_key` holds the
// secret: each other key set to each wrong kind, each left out, and the array
// form with each other element spoiled, cut short or extended.
std::vector<json> spoiled_inputs(const std::vector<std::string>& keys, const std::string& secret_key) {
  const json wrong[] = {json(), json(5), json(-1.5), json(true), json::array({1}), json::object()};
  json valid = json::object();
  for (const auto& key : keys) valid[key] = "v";
  valid[secret_key] = kSecret;

  std::vector<json> inputs;
  for (const auto& key : keys) {
    if (key == secret_key) continue;
    for (const auto& bad : wrong) {
      json object = valid;
      object[key] = bad;
      inputs.push_back(object);
    }
    json missing = valid;
    missing.erase(key);
    inputs.push_back(missing);
  }
  json array = json::array();
  for (const auto& key : keys) array.push_back(valid[key]);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == secret_key) continue;
    for (const auto& bad : wrong) {
      json spoiled = array;
      spoiled[i] = bad;
      inputs.push_back(spoiled);
    }
  }
  json longer = array;
  longer.push_back(kSecret);
  inputs.push_back(longer);
  json shorter = array;
  shorter.erase(shorter.size() - 1);
  inputs.push_back(shorter);
  return inputs;
}

template <RecordType T>
void expect_secret_never_echoed(const std::vector<std::string>& keys, const std::string& secret_key) {
  int refusals = 0;
  for (const auto& input : spoiled_inputs(keys, secret_key)) {
    auto read = from_json_value<T>(input);
    if (read.ok()) continue;
    ++refusals;
    EXPECT_EQ(read.error().message.find(kSecret), std::string::npos) << read.error().message;
    const json payload = {{"input", input}};
    auto command = read_command_input<T>("some_command", CommandPayload::json(payload));
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error().text.find(kSecret), std::string::npos) << command.error().text;
  }
  EXPECT_GT(refusals, 10);
}

TEST(Secrets, NeverEchoedInRefusals) {
  expect_secret_never_echoed<KnowledgeProviderSaveInput>(
      {"capability", "mode", "endpoint", "modelName", "apiKey", "rerankExecutionMode"}, "apiKey");
  expect_secret_never_echoed<KnowledgeProviderTestInput>(
      {"capability", "endpoint", "modelName", "apiKey"}, "apiKey");
  expect_secret_never_echoed<TunnelNamedConfigureInput>({"hostname", "credential"}, "credential");
}

}  // namespace
}  // namespace ombrix
