// Retrieval quality and latency. Quality: the CMRC 2018 development set
// (Chinese passages, each question's own passage the relevant one) and a
// generated English set, every passage ingested as a document into real
// stores; nDCG@10, Recall@1 and Recall@10 of the full-text leg (with the
// plain "simple" tokenizer and with Chinese word segmentation), the dense
// leg, hybrid retrieval, and hybrid retrieval with rerank. Dense vectors come
// from a deterministic hashing embedder and rerank from a generated
// cross-encoder: no real model weights can be had here. Latency: median and
// p95 of a full search over 10,000 chunks with and without rerank, and the
// store's dense leg against both legs on 10,000 leaves of real (CMRC) text.
//
// Usage: ombrix_bench_retrieval [CMRC_JSON] (default: the shared corpus).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "inference/tests/inference_test_support.h"
#include "core/sha256.h"
#include "knowledge/retrieval/hybrid_retrieval.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "knowledge/store/tests/search_leg_support.h"
#include "knowledge/text_index/text_tokens.h"
#include "test_support/temp_dir.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::DocumentTree;

// doc_id names the single document that counts as relevant. It is compared as a plain string with
// the ids the searches return, so it must equal the id given to chunk for that passage.
struct Query {
  std::string text;
  std::string doc_id;
};

struct LabelledSet {
  std::string name;
  std::vector<DocumentTree> docs;
  std::vector<Query> queries;
};

// --- chunking: sentences into leaves of at most ~150 characters, three
// leaves to a part, one section per passage ---------------------------------

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const auto c = decode_utf8_at(text, next);
    // Where no character can be decoded, the loop steps over one byte. That keeps it moving, and
    // the byte is still copied, so the sentences joined together give back the input exactly.
    if (!c) next = i + 1;
    current.append(text, i, next - i);
    i = next;
    // The mark stays at the end of its sentence. The ASCII full stop splits wherever it stands, so
    // "3.5" becomes "3." and "5".
    if (c && (*c == U'。' || *c == U'！' || *c == U'？' || *c == U'.' || *c == U'!' || *c == U'?')) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next sentence is
      // gathered.
      current.clear();
    }
  }
  // Keeps trailing text that has no closing mark. Empty input yields no sentences at all.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A Chinese
// character of three bytes counts as one, so the leaf limit means the same for both languages.
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

DocumentTree chunk(std::string doc_id, const std::string& text) {
  DocumentTree doc{std::move(doc_id), "passage.txt", {}};
  std::vector<std::string> leaves;
  std::string leaf;
  for (auto& sentence : sentences(text)) {
    // Sentences are packed greedily and never cut. Lengths of 60, 70 and 40 give a leaf of 130,
    // since 170 would pass the limit, and then a leaf of 40. A single sentence longer than 150
    // becomes an oversized leaf of its own.
    if (!leaf.empty() && chars(leaf) + chars(sentence) > 150) {
      leaves.push_back(std::move(leaf));
      leaf.clear();
    }
    leaf += sentence;
  }
  if (!leaf.empty()) leaves.push_back(std::move(leaf));
  // Seven leaves give parts of 3, 3 and 1; the min keeps the last slice inside the vector. Text
  // without sentences leaves a document with no parts.
  for (std::size_t i = 0; i < leaves.size(); i += 3) {
    doc.parts.emplace_back(leaves.begin() + static_cast<std::ptrdiff_t>(i),
                           leaves.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, leaves.size())));
  }
  return doc;
}

// Turns each paragraph into one document and each of its questions into a query; the answers in
// the data are not read. The JSON library throws on input it cannot parse, which includes a file
// that did not open, and at() throws on a missing key.
LabelledSet cmrc_set(const std::string& path) {
  std::ifstream in(path);
  const auto data = nlohmann::json::parse(in);
  LabelledSet set{"CMRC 2018 dev (zh)", {}, {}};
  for (const auto& article : data.at("data")) {
    for (const auto& paragraph : article.at("paragraphs")) {
      std::string id = paragraph.at("id").get<std::string>();
      // The id is rewritten before it is used for both the document and its queries. Changing it
      // on one side alone would make every score for this set zero.
      std::replace(id.begin(), id.end(), '_', '-');
      set.docs.push_back(chunk(id, paragraph.at("context").get<std::string>()));
      for (const auto& qa : paragraph.at("qas")) set.queries.push_back({qa.at("question").get<std::string>(), id});
    }
  }
  return set;
}

// A generated English set: 300 fictional places, each with a few facts; one
// question names the place, one describes it without its name.
LabelledSet english_set() {
  // The seed is fixed, so a given build produces the same places and questions on each run and its
  // scores can be compared. Adding, removing or reordering a pick shifts all the values drawn
  // after it.
  std::mt19937 random(20261218);
  const std::vector<std::string> syllables = {"ka", "lo", "mir", "ten", "vas", "ro", "quel", "dor", "an", "is",
                                              "bel", "tor", "shi", "mun", "gar", "el", "ny", "pra", "zu", "cor"};
  const std::vector<std::string> kinds = {"harbour town", "mountain village", "river city", "island port",
                                          "desert oasis", "forest settlement"};
  const std::vector<std::string> features = {"glass bridges", "salt mines", "copper bells", "tea gardens",
                                             "stone libraries", "wind mills", "silk markets", "clock towers",
                                             "olive groves", "whale festivals", "paper lanterns", "iron foundries"};
  const std::vector<std::string> regions = {"the northern coast", "the eastern valleys", "the western plains",
                                            "the southern islands", "the central highlands"};
  const std::vector<std::string> founders = {"Admiral Osk", "Queen Tamsin", "the Brothers Vell", "Merchant Aulo",
                                             "Bishop Renna", "General Kastor", "Captain Ilse", "Scholar Medo"};
  auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };
  LabelledSet set{"generated English", {}, {}};
  std::set<std::string> names;
  // The set drops repeated names, so the loop goes on until 300 different ones exist. It also
  // sorts them, and the ids en0 to en299 follow that order.
  while (names.size() < 300) {
    std::string name = pick(syllables) + pick(syllables) + pick(syllables);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    names.insert(name);
  }
  std::size_t i = 0;
  for (const auto& name : names) {
    const std::string kind = pick(kinds), region = pick(regions), founder = pick(founders);
    const std::string feature = pick(features), other = pick(features);
    // Years run from 1200 to 1899, and the population below from 2 to 91 thousand.
    const int year = 1200 + static_cast<int>(random() % 700);
    const int people = 2 + static_cast<int>(random() % 90);
    const std::string text =
        name + " is a " + kind + " in " + region + ". It was founded in " + std::to_string(year) + " by " + founder +
        ". Today about " + std::to_string(people) + " thousand people live there. " + name + " is famous for its " +
        feature + ", and visitors also come for the " + other + ". The local council meets every spring to plan the " +
        "year's fairs. Trade with neighbouring towns runs along old roads that are still in use.";
    const std::string id = "en" + std::to_string(i++);
    set.docs.push_back(chunk(id, text));
    // The order of the two questions matters to measure_latency: those with the name land on even
    // indexes and those without it on odd ones. The second kind can fit more than one place, since
    // places may share all four facts, but only the place it was made from is scored as relevant.
    set.queries.push_back({"When was " + name + " founded and by whom?", id});
    set.queries.push_back({"Which " + kind + " in " + region + " founded by " + founder + " is known for " + feature + "?",
                           id});
  }
  return set;
}

// --- the full-text leg as it was: the plain "simple" tokenizer -----------------

int legacy_create(void*, const char**, int, Fts5Tokenizer** out) {
  // The tokenizer keeps no state, so each create call hands out the address of this one static int
  // as a non-null handle. Nothing is allocated, which is why legacy_delete has an empty body.
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}
void legacy_delete(Fts5Tokenizer*) {}
int legacy_tokenize(Fts5Tokenizer*, void* context, int, const char* text, int size,
                    int (*emit)(void*, int, const char*, int, int, int)) {
  // A negative size would turn into a huge length when cast to size_t, so it is raised to 0 first.
  for (const auto& token : simple_tokens(std::string_view(text, static_cast<std::size_t>(std::max(size, 0))))) {
    // FTS5 wants the token's text together with its start and end as byte offsets into the input.
    const int rc = emit(context, 0, token.text.data(), static_cast<int>(token.text.size()), static_cast<int>(token.start),
                        static_cast<int>(token.end));
    // Any code other than SQLITE_OK from the callback has to end the tokenizing and be passed back
    // to FTS5.
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

class LegacyFullText {
 public:
  // Fills an in-memory FTS5 table with one row per leaf. The order is fixed: fetch the FTS5
  // interface, register the tokenizer on this connection, and then create the table, which refers
  // to the tokenizer by name.
  explicit LegacyFullText(const std::vector<DocumentTree>& docs) {
    sqlite3_open(":memory:", &db_);
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &stmt, nullptr);
    // FTS5 hands out its interface through a typed pointer binding. Stepping the statement writes
    // the address into api, so api is still null until sqlite3_step has run.
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    static fts5_tokenizer tokenizer{&legacy_create, &legacy_delete, &legacy_tokenize};
    api->xCreateTokenizer(api, "legacy_simple", nullptr, &tokenizer, nullptr);
    // doc is stored with the row but not searched, so a query cannot match on an id. The BEGIN
    // puts all the inserts below into one transaction, instead of a commit for each leaf.
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE f USING fts5(doc UNINDEXED, text, tokenize='legacy_simple'); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO f (doc, text) VALUES (?, ?)", -1, &stmt, nullptr);
    for (const auto& doc : docs) {
      for (const auto& part : doc.parts) {
        for (const auto& leaf : part) {
          sqlite3_bind_text(stmt, 1, doc.doc_id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(stmt, 2, leaf.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_step(stmt);
          // The statement must be reset before new values can be bound for the next leaf.
          sqlite3_reset(stmt);
        }
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  // sqlite3_close refuses to close while prepared statements remain, so each method here finalizes
  // the ones it makes.
  ~LegacyFullText() { sqlite3_close(db_); }

  // Returns the documents of up to 50 matching leaves, best first. A document comes back once for
  // each of its leaves that matched; Quality::add removes the repeats.
  std::vector<std::string> ranked_docs(const std::string& query) {
    std::string match;
    std::set<std::string> seen;
    for (const auto& token : simple_tokens(query)) {
      // Repeats are judged by the token's text, while the expression takes the original slice of
      // the query. Tokens a, b, a give "a" OR "b". The quotes make FTS5 read words such as AND or
      // NOT as plain terms and not as operators.
      if (!seen.insert(token.text).second) continue;
      match += (match.empty() ? "\"" : " OR \"") + query.substr(token.start, token.end - token.start) + "\"";
    }
    std::vector<std::string> docs;
    // A query without tokens has no valid MATCH expression, so it returns an empty ranking without
    // asking SQLite.
    if (match.empty()) return docs;
    sqlite3_stmt* stmt = nullptr;
    // rank is FTS5's bm25 score, where a better match has the lower number, so ascending order
    // puts the best row first.
    sqlite3_prepare_v2(db_, "SELECT doc FROM f WHERE f MATCH ? ORDER BY rank LIMIT 50", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) docs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return docs;
  }

 private:
  sqlite3* db_ = nullptr;
};

// --- measures ----------------------------------------------------------------

std::string doc_of(const std::string& chunk_id) { return chunk_id.substr(0, chunk_id.find(':')); }

// Keeps the order of the hits, repeats included. A hit without a doc_id falls back to the part of
// its chunk id before the first colon, or to the whole chunk id if it has none.
std::vector<std::string> docs_of(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.doc_id ? *hit.doc_id : doc_of(hit.chunk_id));
  return out;
}

// Holds running sums over the queries of one leg; print divides them by the number of queries.
struct Quality {
  double ndcg = 0, recall1 = 0, recall10 = 0;
  std::size_t queries = 0;
  void add(const std::vector<std::string>& ranked, const std::string& relevant) {
    // Positions are counted in documents and not in chunks. With the ranking A, A, B the document
    // B stands second, not third.
    std::vector<std::string> distinct;
    for (const auto& doc : ranked) {
      if (std::find(distinct.begin(), distinct.end(), doc) == distinct.end()) distinct.push_back(doc);
    }
    // Counted before the search for the relevant document, so a miss or an empty ranking pulls the
    // averages down.
    ++queries;
    for (std::size_t i = 0; i < distinct.size() && i < 10; ++i) {
      if (distinct[i] != relevant) continue;
      // With one relevant document the ideal gain is 1, so this term is already normalized: first
      // place adds 1, second about 0.63 and third 1 / log2(4) = 0.5.
      ndcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
      recall1 += i == 0;
      recall10 += 1;
      break;
    }
  }
  void print(const char* set, const char* leg) const {
    std::printf("| %s | %s | %.3f | %.3f | %.3f |\n", set, leg, ndcg / queries, recall1 / queries, recall10 / queries);
  }
};

struct Engine {
  testing::KnowledgeStores stores;
  // Null until the caller has filled the stores and assigned it; retrieve dereferences it without
  // a check.
  std::unique_ptr<VectorSearchAdapter> search;
  Reranker unavailable;
  std::optional<Reranker> local;
  // Declared last and therefore destroyed first: its destructor joins the threads before search
  // and stores go away.
  boost::asio::thread_pool pool{2};

  // Blocks until the retrieval coroutine has finished, so the local handles, which refer to this
  // engine's members, outlive its use of them.
  Result<RetrievalOutcome, RagError> retrieve(const std::string& query, std::size_t top_k, const Reranker& reranker) {
    RetrievalHandles handles{*search, *stores.meta, reranker, pool.get_executor()};
    RetrievalRequest request{query, top_k, std::nullopt};
    return testing::run_to_end(retrieve_hybrid(std::move(request), RetrievalConfig{}, handles));
  }
};

Reranker unavailable_reranker() {
  return *Reranker::from_config(RerankConfig{}, inference::LocalRerankRuntime{}, test_support::provider_transfers());
}

// A local cross-encoder bundle over a generated graph.
Reranker generated_local_reranker(const std::filesystem::path& folder) {
  using nlohmann::json;
  std::filesystem::create_directories(folder);
  inference::test::make_model(folder / "model.onnx", {.kind = "rerank", .token_types = true, .external_data = "model.onnx.data"});
  std::ofstream(folder / "tokenizer.json") << inference::test::tokenizer_file().dump();
  std::ofstream(folder / "config.json") << json{{"pad_token_id", 1}}.dump();
  std::ofstream(folder / "special_tokens_map.json") << json{{"bos_token", "<s>"}, {"eos_token", "</s>"}}.dump();
  std::ofstream(folder / "tokenizer_config.json") << json{{"model_max_length", 512}, {"pad_token", "<pad>"}}.dump();
  inference::LocalRerankRuntime runtime{inference::test::worker_options(), {}, inference::test::model_lanes()};
  // The digests are taken from the files on disk, so all of the bundle must be written before this
  // loop. A later change to any listed file would leave its recorded digest out of date.
  for (const auto& name : inference::local_reranker_files("bge-reranker-v2-m3")) {
    runtime.digests["bge-reranker-v2-m3"].push_back({name, *sha256_file_hex(folder / name)});
  }
  RerankConfig config;
  config.use_local = true;
  config.local_model_dir = folder;
  auto reranker = Reranker::from_config(config, runtime, test_support::provider_transfers());
  if (!reranker) throw std::runtime_error(reranker.error().display());
  return reranker->with_threshold(0.0f);
}

// Builds the stores and the plain full-text table from the same documents, then puts each query
// through all five searches, so the printed rows differ by method and not by data.
void measure_quality(const LabelledSet& set, const std::filesystem::path& folder, const Reranker& local) {
  Engine engine{testing::KnowledgeStores::open(folder), nullptr, unavailable_reranker(), std::nullopt};
  engine.stores.add(set.docs);
  engine.search = std::make_unique<VectorSearchAdapter>(*engine.stores.vectors, engine.stores.embedder);
  LegacyFullText legacy(set.docs);
  Quality before, after, dense, hybrid, reranked;
  for (const auto& q : set.queries) {
    before.add(legacy.ranked_docs(q.text), q.doc_id);
    // This leg, the dense leg and LegacyFullText all stop at 50 hits, which leaves room for
    // repeats of a document before the cut to ten. A search that fails is scored as an empty
    // ranking and not skipped.
    auto fts = knowledge::testing::fts_leg(*engine.stores.vectors, q.text, "(chunk_level == 3)", 50);
    after.add(fts ? docs_of(fts->hits) : std::vector<std::string>{}, q.doc_id);
    auto leg = knowledge::testing::dense_leg(*engine.stores.vectors, engine.stores.embedder.vector_of(q.text), "(chunk_level == 3)", 50);
    dense.add(leg ? docs_of(leg->hits) : std::vector<std::string>{}, q.doc_id);
    // Asks for 10 hits and not 50, so several hits from one document leave fewer than ten
    // different documents to score.
    auto plain = engine.retrieve(q.text, 10, engine.unavailable);
    hybrid.add(plain ? docs_of(plain->hits) : std::vector<std::string>{}, q.doc_id);
    auto full = engine.retrieve(q.text, 10, local);
    reranked.add(full ? docs_of(full->hits) : std::vector<std::string>{}, q.doc_id);
  }
  const char* name = set.name.c_str();
  before.print(name, "full-text, simple tokenizer (before)");
  after.print(name, "full-text, CJK word segmentation (after)");
  dense.print(name, "dense (hashing embedder)");
  hybrid.print(name, "hybrid");
  reranked.print(name, "hybrid + rerank (generated cross-encoder)");
}

// Takes a copy so the caller's order is kept. Uses the nearest rank: for 200 values, p = 0.5 gives
// index 99 and p = 0.95 index 189. Needs at least one value and a p above 0.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

void measure_latency(const LabelledSet& zh, const LabelledSet& en, const std::filesystem::path& folder,
                     const Reranker& local) {
  // Copies of both sets under new ids until the table holds 10,000 leaves.
  std::vector<DocumentTree> docs;
  std::size_t leaves = 0;
  for (int round = 0; leaves < 10'000; ++round) {
    for (const auto* set : {&zh, &en}) {
      for (auto doc : set->docs) {
        // Checked before each document, and documents go in whole, so the last one can carry the
        // total past 10,000. The printed count is the real one.
        if (leaves >= 10'000) break;
        // The round number keeps copies apart, as in r0-en5 and r1-en5. The ids no longer match
        // those in the queries, so this table serves for timing and not for scoring.
        doc.doc_id = "r" + std::to_string(round) + "-" + doc.doc_id;
        std::size_t count = 0;
        for (const auto& part : doc.parts) count += part.size();
        leaves += count;
        docs.push_back(std::move(doc));
      }
    }
  }
  Engine engine{testing::KnowledgeStores::open(folder), nullptr, unavailable_reranker(), std::nullopt};
  engine.stores.add(docs);
  engine.search = std::make_unique<VectorSearchAdapter>(*engine.stores.vectors, engine.stores.embedder);
  std::vector<Query> queries;
  // Odd positions take English questions and even ones Chinese. The odd English indexes are the
  // questions that do not name the place. The step of 7 spreads the Chinese ones out: i = 0, 2, 4
  // picks questions 0, 14, 28.
  for (std::size_t i = 0; i < 200; ++i) queries.push_back(i % 2 ? en.queries[i % en.queries.size()] : zh.queries[i * 7 % zh.queries.size()]);
  for (const auto& [label, reranker] : std::vector<std::pair<const char*, const Reranker*>>{
           {"without rerank", &engine.unavailable}, {"with rerank (generated cross-encoder)", &local}}) {
    (void)engine.retrieve(queries[0].text, 5, *reranker);  // warm the caches
    std::vector<double> ms;
    for (const auto& q : queries) {
      const auto start = std::chrono::steady_clock::now();
      auto outcome = engine.retrieve(q.text + " ", 5, *reranker);  // a new text each time: no rerank cache hits
      // The time is recorded before the outcome is looked at, so a failed search is reported but
      // still counts in the percentiles.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!outcome) std::printf("retrieval failed: %s\n", outcome.error().display().c_str());
    }
    std::printf("| %zu leaves | %s | %.2f ms | %.2f ms |\n", leaves, label, percentile(ms, 0.5), percentile(ms, 0.95));
  }
}

// The two legs at the store level on real text: the CMRC passages, copied
// under new ids until the table holds 10,000 leaves, searched with the CMRC
// questions; dense k=10 against both legs from one snapshot (what hybrid
// retrieval asks the store for), taking turns so both see the same load.
void measure_store_legs(const LabelledSet& zh, const std::filesystem::path& folder) {
  std::vector<DocumentTree> docs;
  std::size_t leaves = 0;
  for (int round = 0; leaves < 10'000; ++round) {
    for (auto doc : zh.docs) {
      if (leaves >= 10'000) break;
      doc.doc_id = "r" + std::to_string(round) + "-" + doc.doc_id;
      // Counted before the move below, which leaves doc without its parts.
      for (const auto& part : doc.parts) leaves += part.size();
      docs.push_back(std::move(doc));
    }
  }
  auto stores = testing::KnowledgeStores::open(folder);
  stores.add(docs);
  const std::string filter = "(chunk_level == 3)";
  std::vector<double> dense_ms, hybrid_ms, fts_ms;
  const std::size_t count = std::min<std::size_t>(300, zh.queries.size());
  // The five extra rounds are the warm-up, so each list ends with exactly count samples. The index
  // wraps round, so a small question set is reused.
  for (std::size_t i = 0; i < count + 5; ++i) {
    const auto& q = zh.queries[i * 7 % zh.queries.size()];
    // Worked out before the clock starts, so embedding the question is in none of the three
    // timings.
    const auto vector = stores.embedder.vector_of(q.text);
    auto start = std::chrono::steady_clock::now();
    auto dense = knowledge::testing::dense_leg(*stores.vectors, vector, filter, 10);
    const double dense_time = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    auto legs = knowledge::testing::hybrid_legs(*stores.vectors, vector, q.text, filter, 10);
    const double hybrid_time = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    auto fts = knowledge::testing::fts_leg(*stores.vectors, q.text, filter, 10);
    const double fts_time = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!dense || !legs.dense || !legs.fts || !fts) std::printf("store leg failed\n");
    if (i < 5) continue;  // warm-up
    dense_ms.push_back(dense_time);
    hybrid_ms.push_back(hybrid_time);
    fts_ms.push_back(fts_time);
  }
  const double dense = percentile(dense_ms, 0.5);
  const double hybrid = percentile(hybrid_ms, 0.5);
  std::printf("| %zu CMRC leaves | dense k=10 | %.2f ms | %.2f ms |\n", leaves, dense, percentile(dense_ms, 0.95));
  std::printf("| %zu CMRC leaves | full-text k=10 | %.2f ms | %.2f ms |\n", leaves, percentile(fts_ms, 0.5),
              percentile(fts_ms, 0.95));
  std::printf("| %zu CMRC leaves | both legs (hybrid) k=10 | %.2f ms | %.2f ms |\n", leaves, hybrid,
              percentile(hybrid_ms, 0.95));
  // The ratio of the two medians shows what the full-text leg adds: 1.50 would mean that both legs
  // together take half as long again as the dense one. There is no p95 for it, so that column
  // stays empty.
  std::printf("| %zu CMRC leaves | hybrid / dense | %.2f | |\n", leaves, hybrid / dense);
}

}  // namespace
}  // namespace ombrix::knowledge

int main(int argc, char** argv) {
  using namespace ombrix::knowledge;
  const std::string path = argc > 1 ? argv[1] : std::string(OMBRIX_SOURCE_DIR) + "/../shared/corpus/cmrc2018/cmrc2018_dev.json";
  // The warnings of the fallback path would flood the output.
  ombrix::set_event_sink([](const ombrix::InternalEvent&) {});
  // Declared before local, so it is destroyed after the reranker whose model files lie beneath it.
  ombrix::test_support::TempDir dir;
  const auto zh = cmrc_set(path);
  const auto en = english_set();
  const Reranker local = generated_local_reranker(dir.path() / "bundle");
  std::printf("%zu zh passages, %zu questions; %zu en passages, %zu questions\n\n", zh.docs.size(), zh.queries.size(),
              en.docs.size(), en.queries.size());
  std::printf("| set | leg | nDCG@10 | Recall@1 | Recall@10 |\n|---|---|---|---|---|\n");
  // Each measurement opens its stores in a folder of its own. Sharing one would mix the documents
  // of different sets and change both scores and timings.
  measure_quality(zh, dir.path() / "zh", local);
  measure_quality(en, dir.path() / "en", local);
  std::printf("\n| table | search | median | p95 |\n|---|---|---|---|\n");
  measure_latency(zh, en, dir.path() / "latency", local);
  measure_store_legs(zh, dir.path() / "store-legs");
  return 0;
}
