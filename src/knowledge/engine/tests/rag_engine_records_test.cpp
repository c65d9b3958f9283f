// The small rules of the engine's records: index states and their texts,
// the embedding identity and fingerprint, document ids and file types, the
// retry backoff and the deletion term rule.

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "knowledge/engine/rag_engine_records.h"

namespace ombrix::knowledge {
namespace {

using namespace std::chrono_literals;

// Pins the exact strings and limits that the record helpers give, each test calling them directly
// with fixed inputs and no engine or store. Index state texts must survive a round trip and are
// matched byte for byte, so a change of case, a leading space or an empty text is an error that
// quotes the stored value. The embedding tests build on one another: a config becomes an identity,
// the identity a canonical text, and that text the fingerprint.
TEST(IndexStateText, RoundTripsAndRefusesAnyOtherSpelling) {
  for (auto state : {IndexState::Ready, IndexState::InvalidModel, IndexState::Rebuilding}) {
    EXPECT_EQ(parse_index_state(index_state_text(state)).value(), state);
  }
  for (std::string_view stored : {"Ready", "READY", "", " ready", "invalid-model"}) {
    auto parsed = parse_index_state(stored);
    // Stops the test before error() is read from a result that parsed.
    ASSERT_FALSE(parsed.ok()) << stored;
    EXPECT_EQ(parsed.error(), RagError::internal("unknown persisted index state: " + std::string(stored)));
  }
}

TEST(IndexStateText, OnlyReadyPassesTheModelCheck) {
  EXPECT_FALSE(index_model_invalid_error(IndexState::Ready).has_value());
  const auto rebuilding = index_model_invalid_error(IndexState::Rebuilding);
  ASSERT_TRUE(rebuilding.has_value());
  EXPECT_EQ(rebuilding->code, "INDEX_MODEL_INVALID");
  EXPECT_EQ(rebuilding->message,
            "the local index was built with a different embedding model and is rebuilding ; confirm a full rebuild "
            "to make it queryable again (existing data is preserved; nothing was sent anywhere)");
  // The state's stored spelling is put into the message, underscore included; the spaces around it
  // make the search match the whole word.
  EXPECT_NE(index_model_invalid_error(IndexState::InvalidModel)->message.find(" invalid_model ;"), std::string::npos);
}

TEST(EmbeddingFingerprint, NamesProviderModelPrecisionAndDimension) {
  EmbeddingConfig local;
  local.provider = EmbeddingProviderKind::Local;
  // The local provider's configured name does not reach the identity: the text below holds
  // bge-m3-int8 instead, so renaming the folder leaves the fingerprint as it was.
  local.model = "some-folder-name";
  local.dimension = 1024;
  const auto identity = EmbeddingIdentity::from_config(local);
  const std::string canonical = identity.canonical_text();
  // The literal is split before "dimension" because a hex escape takes every hex digit that
  // follows, and the d would be read as part of \x1F.
  EXPECT_EQ(canonical,
            "provider=local\x1Fmodel=bge-m3-int8\x1Fprecision_or_version=onnx-int8\x1F"
            "dimension=1024");
  // Fields of 14, 17, 30 and 14 bytes with three one-byte separators: 75 + 3 = 78.
  EXPECT_EQ(canonical.size(), 78u);
  const auto fingerprint = embedding_fingerprint(identity);
  EXPECT_EQ(fingerprint, sha256_hex(canonical));
  EXPECT_EQ(fingerprint.size(), 64u);

  EmbeddingConfig remote;
  remote.provider = EmbeddingProviderKind::Remote;
  remote.model = "text-embedding-3-small";
  remote.dimension = 1024;
  EXPECT_EQ(EmbeddingIdentity::from_config(remote).canonical_text(),
            "provider=remote\x1Fmodel=text-embedding-3-small\x1Fprecision_or_version=api\x1F"
            "dimension=1024");
  // Any one field changed gives another fingerprint.
  auto other_model = remote;
  other_model.model = "text-embedding-3-large";
  auto other_dimension = remote;
  other_dimension.dimension = 1536;
  const auto base = embedding_fingerprint(EmbeddingIdentity::from_config(remote));
  EXPECT_NE(embedding_fingerprint(EmbeddingIdentity::from_config(other_model)), base);
  EXPECT_NE(embedding_fingerprint(EmbeddingIdentity::from_config(other_dimension)), base);
  // The dimension is 1024 on both sides, so the difference comes from the other fields.
  EXPECT_NE(fingerprint, base);
}

TEST(AdmittedDocumentId, TrimsARequestedIdElseMakesAUuid) {
  EXPECT_EQ(admitted_document_id(std::string("  doc-7\t")), "doc-7");
  EXPECT_EQ(admitted_document_id(std::string("\xE3\x80\x80"
                                             "doc\xE3\x80\x80")),
            "doc");  // ideographic spaces
  // A blank id counts as none given.
  for (const auto& requested : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    const auto made = admitted_document_id(requested);
    ASSERT_EQ(made.size(), 36u);
    // Index 14 follows two hyphens (8 + 1 + 4 + 1) and is the UUID's version digit.
    EXPECT_EQ(made[14], '4');
    EXPECT_NE(made, admitted_document_id(requested));
  }
}

TEST(FileTypeFromFilename, LowerCasesTheLastExtension) {
  // Only what follows the last dot counts: a final dot gives an empty type, and a leading dot is a
  // separator like any other.
  const std::pair<std::string_view, std::string_view> cases[] = {{"Report.PDF", "pdf"}, {"archive.tar.GZ", "gz"},
                                                                 {"README", ""},        {"trailing.", ""},
                                                                 {".env", "env"},       {"数据.XLSX", "xlsx"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(file_type_from_filename(name), type) << name;
}

TEST(IngestRetryBackoff, DoublesFromTheBaseUpToSixtyFourTimes) {
  // The seventh attempt reaches the cap, 500ms * 64 = 32s; later attempts stay there, and a count
  // of 0 gives the cap too, not the base.
  const std::pair<std::uint64_t, std::chrono::nanoseconds> cases[] = {{1, 500ms}, {2, 1s},  {3, 2s},   {4, 4s}, {5, 8s},
                                                                      {6, 16s},   {7, 32s}, {40, 32s}, {0, 32s}};
  for (const auto& [attempts, delay] : cases) {
    EXPECT_EQ(ingest_retry_backoff(500ms, attempts), delay) << attempts;
  }
  // Nanoseconds carry into seconds exactly; a huge base saturates.
  EXPECT_EQ(ingest_retry_backoff(std::chrono::nanoseconds(1'500'000'001), 2), std::chrono::nanoseconds(3'000'000'002));
  // Half the maximum times 64 does not fit the nanosecond count, so the result must stop at the
  // maximum rather than wrap to a negative delay.
  EXPECT_EQ(ingest_retry_backoff(std::chrono::nanoseconds::max() / 2, 7), std::chrono::nanoseconds::max());
}

TEST(DeletionTerms, DistinctTrimmedTermsWithAsciiFolded) {
  const auto terms = bm25_tokenize_for_delete("Hello hello World");
  EXPECT_EQ(terms.terms, (std::vector<std::string>{"hello", "world"}));
  // Counts the distinct terms, 2, not the three words of the input.
  EXPECT_EQ(terms.token_len, 2u);
  EXPECT_TRUE(bm25_tokenize_for_delete(" \t\n ").terms.empty());
  // Non-ASCII capitals keep their case.
  std::string joined;
  // The terms are joined so that the check holds however the tokenizer splits the word.
  for (const auto& term : bm25_tokenize_for_delete("\xC3\x84rger").terms) joined += term;
  EXPECT_NE(joined.find("\xC3\x84"), std::string::npos);
  EXPECT_EQ(joined.find("\xC3\xA4"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::knowledge
