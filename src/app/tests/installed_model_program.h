// The real program over the generated local embedding model, for tests that
// ingest and search through it. Test threads only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "knowledge/runtime/tests/real_model_support.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace ombrix::test_support {

// The model table naming the generated bundles' digests, handed to the
// program through OMBRIX_MODEL_HUB_CONFIG for as long as it lives; nothing
// is downloaded, so the hub address leads nowhere.
class InstalledModelHubSettings {
 public:
  InstalledModelHubSettings() {
    namespace rt = ombrix::knowledge::runtime;
    const rt::ModelCatalog catalog = rt::test::real_model_catalog("https://127.0.0.1:9");
    write_whole_file(dir_.path() / "hub.json", rt::test::hub_settings_document(catalog).dump());
    ::setenv("OMBRIX_MODEL_HUB_CONFIG", (dir_.path() / "hub.json").c_str(), 1);
  }
  ~InstalledModelHubSettings() { ::unsetenv("OMBRIX_MODEL_HUB_CONFIG"); }
  InstalledModelHubSettings(const InstalledModelHubSettings&) = delete;
  InstalledModelHubSettings& operator=(const InstalledModelHubSettings&) = delete;

 private:
  TempDir dir_;
};

// The program with the generated embedding model already installed.
inline OmbrixProcess with_installed_model() {
  namespace fs = std::filesystem;
  namespace rt = ombrix::knowledge::runtime;
  return OmbrixProcess(std::nullopt, [](const fs::path& data_root) {
    ombrix::inference::test::write_bundle(data_root / "knowledge" / "models" / "embed",
                                          rt::test::real_bundle(rt::ModelKind::Embedding));
    for (const auto& folder : {data_root, data_root / "knowledge", data_root / "knowledge" / "models"}) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  });
}

// Asks knowledge_status every 20 ms until it says ready, `attempts` times.
inline bool wait_engine_ready(int attempts) {
  using namespace std::chrono_literals;
  for (int i = 0; i < attempts; ++i) {
    const nlohmann::json status = invoke_answered("knowledge_status").value();
    if (status.is_object() && status.value("ready", false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace ombrix::test_support
