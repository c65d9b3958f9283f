// The local embedder end to end: a bundle folder with a generated graph and
// a small tokenizer, checked against its digests, run through the worker.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "knowledge/runtime/embedder_selection.h"
#include "inference/local_embedder.h"
#include "inference/tests/inference_test_support.h"
#include "inference/tokenizer/tokenizer.h"
#include "test_support/temp_dir.h"
#include "test_support/provider_transfers.h"

namespace ombrix::inference {
namespace {

using knowledge::build_embedder;
using knowledge::EmbedderSettings;
using knowledge::EmbeddingConfig;
using knowledge::EmbeddingVectors;
using nlohmann::json;
using test::tokenizer_file;

// Puts a small model bundle on disk, loads it as a LocalEmbedder and checks the vectors that come
// back from the worker. The fixture writes the files a BundleSpec asks for and then records their
// digests in runtime_, which load() hands to the embedder together with the folder, so a file
// changed after that point no longer matches its digest. The generated graph returns sums and
// counts of token ids, which lets the tests work out expected values by hand or with a reference
// tokenizer. Later tests cover the order of load refusals, a killed worker process and the choice
// between local and remote embedders.
struct BundleSpec {
  int dim = 1024;
  bool token_types = false;
  json tokenizer_config = {{"model_max_length", 8192}, {"pad_token", "<pad>"}};
};

// Members are public because the damage functions in LoadRefusalsComeInTheBundleOrder reach them
// through a LocalEmbedderTest&, which protected access would not allow. GoogleTest builds a new
// fixture for each test, so folder and digests are not shared between tests.
class LocalEmbedderTest : public ::testing::Test {
 public:
  // Replaces the whole file if it exists. The folder has to be there first, since a stream that
  // fails to open reports nothing here.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder() / name) << text; }
  std::filesystem::path folder() const { return dir_.path() / "embed"; }

  // Can be called again in one test: existing files are overwritten and the digests taken afresh.
  // Pinning comes last because it hashes what is on disk at that moment; a file written after it
  // would be refused as altered.
  void make_bundle(const BundleSpec& spec = {}) {
    std::filesystem::create_directories(folder());
    test::make_model(folder() / "model_quantized.onnx", {.dim = spec.dim, .token_types = spec.token_types});
    write("tokenizer.json", tokenizer_file().dump());
    // The pad id 1 is the place of <pad> in the vocabulary of tokenizer_file(), so the two must
    // change together.
    write("config.json", json{{"pad_token_id", 1}, {"hidden_size", spec.dim}}.dump());
    write("special_tokens_map.json",
          json{{"bos_token", "<s>"}, {"eos_token", "</s>"}, {"pad_token", {{"content", "<pad>"}}}}.dump());
    write("tokenizer_config.json", spec.tokenizer_config.dump());
    pin_current_files();
  }
  // Accepts the files as they are now. A test that damages a file and then calls this gets past
  // the digest check to the failures behind it.
  void pin_current_files() {
    runtime_.digests.clear();
    for (const auto& name : local_embedding_files()) {
      auto digest = sha256_file_hex(folder() / name);
      // A file that can't be read still gets an entry, so the list keeps one entry for each name,
      // in the order of local_embedding_files().
      runtime_.digests.push_back({name, digest.ok() ? *digest : std::string(64, '0')});
    }
  }
  EmbeddingConfig config() const {
    EmbeddingConfig c;
    c.local_model_dir = folder().string();
    c.local_threads = 1;
    return c;
  }
  // Uses EXPECT because ASSERT macros only work in functions returning void. On failure it returns
  // null, so callers assert on the pointer before using it.
  std::shared_ptr<LocalEmbedder> load() {
    auto loaded = LocalEmbedder::load(config(), runtime_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message;
    return loaded.ok() ? *loaded : nullptr;
  }
  // Encodes with the bundle's own tokenizer text but outside the embedder, giving the ids a vector
  // should have been made from. Cutting on the right keeps the start of a text.
  Tokenizer reference_tokenizer(std::size_t max_length) const {
    auto t = Tokenizer::from_json(tokenizer_file().dump());
    EXPECT_TRUE(t.ok());
    EXPECT_TRUE(t->set_truncation(TruncationParams{max_length, Direction::Right}).ok());
    return std::move(t).value();
  }

  test_support::TempDir dir_;
  // The digests start empty; pin_current_files() fills them before a load.
  LocalModelRuntime runtime_{test::worker_options(), {}, test::model_lanes()};
};

// Column 0 of a vector is the sum of its ids, column 1 their count, column 3
// less column 1 the padded length of the batch it ran in.
float padded_length(const std::vector<float>& v) { return v[3] - v[1]; }

TEST_F(LocalEmbedderTest, FortyTextsRunInOrderedBatchesOfSixteen) {
  make_bundle();
  auto embedder = load();
  ASSERT_TRUE(embedder);
  EXPECT_EQ(embedder->describe(), "bge-m3-int8 (local)");

  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string text(1, static_cast<char>('a' + i % 26));
    // Texts 26 to 39 have two words, so 4 ids with <s> and </s>, where the single letters have 3.
    if (i >= 26) text += " z";
    // The last text of the first and of the third batch is longer.
    if (i == 15 || i == 39) text += " q q q q q q q q";
    texts.push_back(text);
  }
  // Passing all the texts in one call fixes how they are split: 0 to 15, 16 to 31 and 32 to 39.
  auto vectors = knowledge::embed_blocking(*embedder, texts);
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 40u);
  const Tokenizer reference = reference_tokenizer(kLocalEmbeddingMaxTokens);
  for (std::size_t i = 0; i < 40; ++i) {
    const auto& v = (*vectors)[i];
    ASSERT_EQ(v.size(), kLocalEmbeddingDimension);
    const auto ids = reference.encode(texts[i])->ids;
    // For text 0, "a", the ids are <s> 0, ▁a 6 and </s> 2, so the sum is 8 and the count 3.
    float id_sum = 0;
    for (auto id : ids) id_sum += static_cast<float>(id);
    EXPECT_EQ(v[0], id_sum) << "text " << i;
    EXPECT_EQ(v[1], static_cast<float>(ids.size())) << "text " << i;
    // The longest text of each batch sets its padding. Text 15 has 9 words and 2 markers, 11 ids;
    // the second batch has nothing longer than the 4 ids of texts 26 to 31; text 39 has 10 words
    // and 2 markers, 12 ids.
    const float expected_padding = i < 16 ? 11 : i < 32 ? 4 : 12;
    EXPECT_EQ(padded_length(v), expected_padding) << "text " << i;
  }
  // An empty list is a success with no vectors, not an error.
  EXPECT_TRUE(knowledge::embed_blocking(*embedder, {}).value().empty());
}

// The same texts embedded one per call, in one call, and as concurrent
// calls that share runs: each text's vector is the same whichever run it
// rode in. The generated graph's padding column (3) is the one place a
// batch shows, by design; the real model masks padding out.
TEST_F(LocalEmbedderTest, ATextsVectorIsTheSameAloneInOneCallOrSharingARunWithOtherCalls) {
  make_bundle();
  auto embedder = load();
  ASSERT_TRUE(embedder);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    std::string text(1, static_cast<char>('a' + i));
    // Gives 1 to 7 words, so 3 to 9 ids: text 13 has 13 % 7 = 6 added words, 7 in all. The mixed
    // lengths make padding differ between runs.
    for (int j = 0; j < i % 7; ++j) text += " " + std::string(1, static_cast<char>('a' + (i + j) % 26));
    texts.push_back(text);
  }
  EmbeddingVectors alone;
  for (const auto& text : texts) {
    auto one = knowledge::embed_blocking(*embedder, {text});
    ASSERT_TRUE(one.ok()) << one.error().message;
    alone.push_back(one->front());
  }
  auto together = knowledge::embed_blocking(*embedder, texts);
  ASSERT_TRUE(together.ok()) << together.error().message;

  // Sized before the calls start, because each coroutine holds a reference to its own slot and
  // growing the vector would leave those references dangling.
  EmbeddingVectors concurrent(texts.size());
  std::atomic<int> failed{0};
  {
    boost::asio::thread_pool callers(4);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The lambda captures nothing and takes all it needs as parameters. It is a temporary that
      // is gone once this statement ends, while the coroutine may still be suspended; parameters
      // live on in the coroutine's frame. The referenced objects outlive the join below.
      boost::asio::co_spawn(
          callers,
          [](const LocalEmbedder& e, std::string text, std::vector<float>& out,
             std::atomic<int>& failures) -> boost::asio::awaitable<void> {
            std::vector<std::string> one{std::move(text)};
            auto vectors = co_await e.embed(std::move(one));
            if (vectors.ok() && vectors->size() == 1) out = std::move(vectors->front());
            else ++failures;
          }(*embedder, texts[i], concurrent[i], failed),
          boost::asio::detached);
    }
    // Waits for all the calls, so the slots can be read afterwards without a lock.
    callers.join();
  }
  ASSERT_EQ(failed.load(), 0);

  auto without_padding = [](std::vector<float> v) {
    v[3] = 0;
    return v;
  };
  float longest = 0;
  for (const auto& v : alone) longest = std::max(longest, v[1]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(alone[i].size(), kLocalEmbeddingDimension);
    // A text that ran alone has no padding, so its padded length is its own id count.
    EXPECT_EQ(padded_length(alone[i]), alone[i][1]) << "text " << i;
    for (const EmbeddingVectors* other : {&*together, &concurrent}) {
      const auto& v = (*other)[i];
      ASSERT_EQ(v.size(), kLocalEmbeddingDimension) << "text " << i;
      EXPECT_EQ(without_padding(v), without_padding(alone[i])) << "text " << i;
      EXPECT_GE(padded_length(v), v[1]) << "text " << i;
      // Which texts share a run depends on timing, so only bounds hold: at least the text's own
      // ids, at most the 9 of the longest text.
      EXPECT_LE(padded_length(v), longest) << "text " << i;
    }
  }
}

TEST_F(LocalEmbedderTest, LongTextsAreCutToTheModelLimit) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "b ";
  // The smaller of the bundle's model_max_length and the embedder's own limit wins: 8192 is held
  // to 512, while 8 stays 8. The markers count towards the limit.
  for (const auto& [model_max, expected] : {std::pair{8192, 512}, std::pair{8, 8}}) {
    make_bundle({.tokenizer_config = {{"model_max_length", model_max}, {"pad_token", "<pad>"}}});
    auto embedder = load();
    ASSERT_TRUE(embedder);
    auto vectors = knowledge::embed_blocking(*embedder, {long_text, "c"});
    ASSERT_TRUE(vectors.ok()) << vectors.error().message;
    EXPECT_EQ((*vectors)[0][1], expected);
    EXPECT_EQ((*vectors)[1][1], 3);  // <s> ▁c </s>, padded to the long one
    EXPECT_EQ(padded_length((*vectors)[1]), expected);
  }
}

TEST_F(LocalEmbedderTest, TokenTypesAreFedOnlyToGraphsThatDeclareThem) {
  for (const bool token_types : {false, true}) {
    make_bundle({.token_types = token_types});
    auto embedder = load();
    ASSERT_TRUE(embedder);
    auto vectors = knowledge::embed_blocking(*embedder, {"a b"});
    ASSERT_TRUE(vectors.ok()) << "token_types=" << token_types << ": " << vectors.error().message;
    // "a b" becomes <s> ▁a ▁b </s>, 4 ids with either graph.
    EXPECT_EQ((*vectors)[0][1], 4);
  }
}

// The width is checked on the output of a run, not at load: loading the 768 wide graph succeeds
// and dimension() still says 1024.
TEST_F(LocalEmbedderTest, AnOutputOfAnotherWidthIsADimensionMismatch) {
  make_bundle({.dim = 768});
  auto embedder = load();
  ASSERT_TRUE(embedder);
  EXPECT_EQ(embedder->dimension(), 1024u);
  auto vectors = knowledge::embed_blocking(*embedder, {"a"});
  ASSERT_FALSE(vectors.ok());
  EXPECT_EQ(vectors.error().message, "dense embedding dimension mismatch: got 768, expected 1024");
}

TEST_F(LocalEmbedderTest, LoadRefusalsComeInTheBundleOrder) {
  const struct {
    const char* name;
    // Runs on a fresh, pinned bundle. Damage without a new pin is caught by the digest check;
    // damage followed by pin_current_files() has to be caught by a later step.
    std::function<void(LocalEmbedderTest&)> damage;
    std::string expected_prefix;
  } cases[] = {
      {"no folder configured", [](LocalEmbedderTest&) {},
       "local embedding model requires a verified offline EMBEDDING_LOCAL_MODEL_DIR"},
      {"config.json missing",
       [](LocalEmbedderTest& t) { std::filesystem::remove(t.folder() / "config.json"); },
       "EMBEDDING_LOCAL_MODEL_DIR: failed to read " + (folder() / "config.json").string() + ": No such file"},
      {"tokenizer.json and config.json missing",
       [](LocalEmbedderTest& t) {
         // With both files gone the error names tokenizer.json, which shows that it is read before
         // config.json.
         std::filesystem::remove(t.folder() / "config.json");
         std::filesystem::remove(t.folder() / "tokenizer.json");
       },
       "EMBEDDING_LOCAL_MODEL_DIR: failed to read " + (folder() / "tokenizer.json").string() + ": "},
      {"tokenizer.json altered", [](LocalEmbedderTest& t) { t.write("tokenizer.json", "{}"); },
       "EMBEDDING_LOCAL_MODEL_DIR: SHA-256 mismatch for tokenizer.json; restore the fixed offline model bundle"},
      {"no digest for a file",
       [](LocalEmbedderTest& t) { t.runtime_.digests.pop_back(); },
       "EMBEDDING_LOCAL_MODEL_DIR: no pinned digest for tokenizer_config.json"},
      {"no model_max_length",
       [](LocalEmbedderTest& t) {
         t.write("tokenizer_config.json", json{{"pad_token", "<pad>"}}.dump());
         t.pin_current_files();
       },
       "local embedding model init from " + folder().string() + " failed: tokenizer_config.json lacks a numeric"},
      {"corrupt graph",
       [](LocalEmbedderTest& t) {
         t.write("model_quantized.onnx", "not a graph");
         t.pin_current_files();
       },
       "local embedding model init from " + folder().string() + " failed: "},
  };
  for (const auto& c : cases) {
    // Starting from an empty folder keeps one case's damage out of the next; make_bundle() also
    // restores the digests.
    std::filesystem::remove_all(folder());
    make_bundle();
    c.damage(*this);
    auto cfg = config();
    // This case is picked by its name, so renaming it in the table would leave the folder
    // configured and the load would succeed.
    if (std::string(c.name) == "no folder configured") cfg.local_model_dir.reset();
    auto loaded = LocalEmbedder::load(cfg, runtime_);
    ASSERT_FALSE(loaded.ok()) << c.name;
    // rfind from position 0 can only match at the start, so this tests for a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(loaded.error().message.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << loaded.error().message;
    EXPECT_FALSE(loaded.error().is_coded()) << c.name;
  }
}

TEST_F(LocalEmbedderTest, ConcurrentCallsAndAKilledWorkerKeepEveryAnswerRight) {
  make_bundle();
  auto embedder = load();
  ASSERT_TRUE(embedder);
  boost::asio::thread_pool callers(4);
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        callers,
        [&, i]() -> boost::asio::awaitable<void> {
          // Calls carry 20 to 27 copies of one letter, more than a batch of 16, so each needs more
          // than one batch. Each text is 3 ids long.
          std::vector<std::string> texts(static_cast<std::size_t>(20 + i), std::string(1, static_cast<char>('a' + i)));
          auto vectors = co_await embedder->embed(texts);
          if (vectors.ok() && vectors->size() == texts.size() && (*vectors)[0][1] == 3) ++right;
        },
        boost::asio::detached);
  }
  callers.join();
  EXPECT_EQ(right.load(), 8);

  // The worker is a child of the embedder's own thread; find it by its
  // parent's process and kill it: the next call is served by a new one.
  const pid_t self = ::getpid();
  std::optional<pid_t> killed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name;
    char state = 0;
    pid_t parent = 0;
    // Files in /proc without a stat of this form fail to parse and are skipped. The kill stands
    // last, so a signal goes only to a node process whose parent is this one.
    if (stat >> pid >> name >> state >> parent && parent == self && name.find("node") != std::string::npos &&
        ::kill(std::stoi(pid), SIGKILL) == 0)
      killed = std::stoi(pid);
  }
  ASSERT_TRUE(killed);
  // Wait, without reaping it, until it can be reaped: a process with many
  // threads stays unreapable for a while after its main thread has died.
  siginfo_t info{};
  for (int i = 0; i < 500; ++i) {
    // With WNOHANG, waitid also returns 0 when nothing has exited yet; a si_pid that is still 0
    // tells that case apart.
    info.si_pid = 0;
    // WNOWAIT leaves the dead process to be reaped by its owner. An error ends the wait too, and
    // 500 rounds of 10 ms limit it to about 5 seconds.
    if (::waitid(P_PID, static_cast<id_t>(*killed), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto vectors = knowledge::embed_blocking(*embedder, {"a"});
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  EXPECT_EQ((*vectors)[0][1], 3);
}

// Counts the questions: the local branch must never ask.
class CountingConsent final : public knowledge::ConsentProvider {
 public:
  boost::asio::awaitable<knowledge::ConsentDecision> decision(knowledge::ProviderIdentity) override {
    ++asked;
    co_return knowledge::ConsentDecision::Confirmed;
  }
  std::atomic<int> asked{0};
};

// The steps change one settings object in turn, so their order matters. The bundle is made first
// because settings is built from runtime_ with its digests.
TEST_F(LocalEmbedderTest, SelectionFollowsTheProviderAndPassesErrorsUnchanged) {
  make_bundle();
  auto consent = std::make_shared<CountingConsent>();
  EmbedderSettings settings{config(), std::nullopt, consent, runtime_, test_support::provider_transfers()};

  auto local = build_embedder(settings);
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ((*local)->describe(), "bge-m3-int8 (local)");
  ASSERT_TRUE(knowledge::embed_blocking(**local, {"a"}).ok());
  settings.embedding.local_model_dir.reset();
  auto unloadable = build_embedder(settings);
  ASSERT_FALSE(unloadable.ok());
  EXPECT_EQ(unloadable.error(), LocalEmbedder::load(settings.embedding, settings.local).error());
  // Checked before the switch to the remote provider, so it covers the local builds and the
  // embedding call alone.
  EXPECT_EQ(consent->asked.load(), 0);

  settings.embedding.provider = knowledge::EmbeddingProviderKind::Remote;
  settings.embedding.model = "text-embed";
  settings.embedding.base_url = "https://embed.example.test/v1";
  auto remote = build_embedder(settings);
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  EXPECT_EQ((*remote)->describe(), "text-embed (remote)");

  settings.embedding.base_url = "ftp://embed.example.test";
  auto invalid = build_embedder(settings);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("embedding base_url is invalid: ", 0), 0u) << invalid.error().message;

  // Puts a valid address back, so that the missing consent provider is what the next build fails
  // on.
  settings.embedding.base_url = "https://embed.example.test/v1";
  settings.consent.reset();
  auto ungated = build_embedder(settings);
  ASSERT_FALSE(ungated.ok());
  EXPECT_EQ(ungated.error().code, knowledge::kProviderConsentRequired);
}

}  // namespace
}  // namespace ombrix::inference
