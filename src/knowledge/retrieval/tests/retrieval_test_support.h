/*
 * Builds real metadata and vector stores for tests out of small document trees, with embeddings
 * that repeat from run to run. A tree is turned into data twice: its leaves become embedded vector
 * rows, and its section, parts and leaves become parent-chunk records. The id functions tie the
 * two together, since a leaf row names its parent by the id that the part's record carries. Open
 * the stores first, then add documents; both steps throw on failure.
 */
#pragma once
// Real knowledge stores filled through their public operations and a
// deterministic embedder (hashed character unigrams and bigrams, so texts
// that share words lie close), for the retrieval tests and benchmarks.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/utf8.h"
#include "ports/embedder.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"
#include "knowledge/providers/tests/provider_test_support.h"

namespace ombrix::knowledge::testing {

class HashingEmbedder final : public Embedder {
 public:
  explicit HashingEmbedder(std::size_t dimension = 256) : dimension_(dimension) {}

  // Adds up hashed characters and pairs in slots, then scales the vector to length 1. The
  // dimension must be at least 1, as it is the modulus for a slot. For "Ab c", a, b and c add 1
  // each and the pair ab adds 2; without collisions the squared length is 1+1+1+4 = 7, so the
  // pair's slot ends near 0.76 and the others near 0.38.
  std::vector<float> vector_of(std::string_view text) const {
    std::vector<float> v(dimension_, 0.0f);
    std::vector<char32_t> chars;
    std::size_t i = 0;
    while (i < text.size()) {
      // A successful decode has to advance i itself. The failure path steps over one byte, so
      // malformed text cannot stall the loop.
      auto c = decode_utf8_at(text, i);
      if (!c) {
        ++i;
        continue;
      }
      char32_t folded = (*c >= 'A' && *c <= 'Z') ? *c + 32 : *c;
      // Code points below '0', such as '-' or '.', count as gaps too: they add no weight and no
      // pair is formed across them.
      if (is_unicode_white_space(folded) || folded < 0x30) {
        chars.push_back(U' ');
        continue;
      }
      chars.push_back(folded);
    }
    auto add = [&](std::uint64_t h, float weight) { v[h % dimension_] += weight; };
    for (std::size_t k = 0; k < chars.size(); ++k) {
      if (chars[k] == U' ') continue;
      add(mix(chars[k]), 1.0f);
      if (k + 1 < chars.size() && chars[k + 1] != U' ') add(mix(chars[k] * 1000003ull + chars[k + 1]), 2.0f);
    }
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    if (norm > 0) {
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    } else {
      // The weights are positive, so a zero norm means that no character was kept, as for empty
      // text. Such text gets a fixed unit vector instead of a division by zero.
      v[0] = 1.0f;
    }
    return v;
  }

  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override {
    EmbeddingVectors out;
    for (const auto& text : texts) out.push_back(vector_of(text));
    co_return out;
  }
  std::size_t dimension() const override { return dimension_; }
  std::string describe() const override { return "hashing (test)"; }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
  }
  std::size_t dimension_;
};

// One document: a level-1 section (its whole text), level-2 parts and their
// level-3 leaves, which alone are searched.
struct DocumentTree {
  std::string doc_id;
  std::string filename;
  std::vector<std::vector<std::string>> parts;  // leaves of each part
};

inline std::string section_id(const DocumentTree& doc) { return doc.doc_id + ":s0"; }
inline std::string part_id(const DocumentTree& doc, std::size_t p) { return doc.doc_id + ":s0-p" + std::to_string(p); }
inline std::string leaf_id(const DocumentTree& doc, std::size_t p, std::size_t l) {
  return doc.doc_id + ":s0-p" + std::to_string(p) + "-l" + std::to_string(l);
}

inline std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  // The separator depends on what is gathered so far: {"", "a"} gives "a", while {"a", ""} gives
  // "a" and a newline.
  for (const auto& t : texts) out += (out.empty() ? "" : "\n") + t;
  return out;
}

// The parent-chunk records of a document, every level.
inline std::vector<RetrievalHit> parent_records(const DocumentTree& doc) {
  std::vector<RetrievalHit> records;
  auto record = [&](std::string id, std::string text, int level, std::optional<std::string> parent) {
    RetrievalHit hit;
    hit.chunk_id = std::move(id);
    hit.text = std::move(text);
    hit.chunk_level = level;
    hit.parent_chunk_id = std::move(parent);
    hit.doc_id = doc.doc_id;
    hit.filename = doc.filename;
    records.push_back(std::move(hit));
  };
  std::vector<std::string> part_texts;
  for (const auto& leaves : doc.parts) part_texts.push_back(join_texts(leaves));
  // Joined from the part texts, so it contains each of them word for word: parts {a, b} and {c}
  // give a, b and c on three lines, and six records in all.
  record(section_id(doc), join_texts(part_texts), 1, std::nullopt);
  for (std::size_t p = 0; p < doc.parts.size(); ++p) {
    record(part_id(doc, p), part_texts[p], 2, section_id(doc));
    for (std::size_t l = 0; l < doc.parts[p].size(); ++l) record(leaf_id(doc, p, l), doc.parts[p][l], 3, part_id(doc, p));
  }
  return records;
}

inline std::vector<VectorRow> leaf_rows(const DocumentTree& doc, const HashingEmbedder& embedder) {
  std::vector<VectorRow> rows;
  for (std::size_t p = 0; p < doc.parts.size(); ++p) {
    for (std::size_t l = 0; l < doc.parts[p].size(); ++l) {
      VectorRow row;
      row.chunk_id = leaf_id(doc, p, l);
      row.filename = doc.filename;
      row.text = doc.parts[p][l];
      row.chunk_level = 3;
      row.parent_chunk_id = part_id(doc, p);
      row.dense_vector = embedder.vector_of(row.text);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The metadata store and the vector table of one engine, in `folder`.
struct KnowledgeStores {
  std::shared_ptr<RagSqliteStore> meta;
  std::shared_ptr<KnowledgeVectorStore> vectors;
  HashingEmbedder embedder;

  static KnowledgeStores open(const std::filesystem::path& folder, std::size_t dimension = 256) {
    // The dimension goes to both the embedder and the vector table, so that the rows made by add()
    // fit the table.
    KnowledgeStores stores{nullptr, nullptr, HashingEmbedder(dimension)};
    std::filesystem::create_directories(folder);
    RagStoreOptions options;
    options.path = folder / "rag.db";
    auto meta = RagSqliteStore::connect(options);
    if (!meta) throw std::runtime_error(meta.error().message);
    stores.meta = *meta;
    auto vectors = KnowledgeVectorStore::connect(folder / "vectors", kVectorTableName, dimension, 60);
    if (!vectors) throw std::runtime_error(vectors.error().message);
    stores.vectors = *vectors;
    stores.vectors->set_tunables(0.0f, true);
    return stores;
  }

  void add(const std::vector<DocumentTree>& docs) {
    std::vector<VectorRow> rows;
    std::vector<RetrievalHit> records;
    for (const auto& doc : docs) {
      auto leaves = leaf_rows(doc, embedder);
      rows.insert(rows.end(), leaves.begin(), leaves.end());
      auto parents = parent_records(doc);
      records.insert(records.end(), parents.begin(), parents.end());
    }
    // Each store gets one call for all documents. A failed insert throws before the records are
    // written.
    if (auto inserted = vectors->insert_rows(rows); !inserted) throw std::runtime_error(inserted.error().message);
    if (auto upserted = meta->upsert_parent_chunks(records); !upserted) throw std::runtime_error(upserted.error().message);
  }
};

}  // namespace ombrix::knowledge::testing
