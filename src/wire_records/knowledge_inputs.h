#pragma once
// Input records of the knowledge commands. The readers do not check the words
// of `capability`, `mode` or `rerankExecutionMode`, nor the endpoint.

#include <optional>
#include <string>

#include "wire_records/record_reader.h"

namespace ombrix {

// knowledge_search.
struct KnowledgeSearchInput {
  std::string query;

  static const RecordSpec<KnowledgeSearchInput>& record_spec();
  bool operator==(const KnowledgeSearchInput&) const = default;
};

// knowledge_document_remove and knowledge_document_reindex.
struct KnowledgeDocIdInput {
  std::string doc_id;

  static const RecordSpec<KnowledgeDocIdInput>& record_spec();
  bool operator==(const KnowledgeDocIdInput&) const = default;
};

// knowledge_model_download, knowledge_model_cancel, knowledge_model_import.
struct KnowledgeModelPreparationInput {
  std::string capability;

  static const RecordSpec<KnowledgeModelPreparationInput>& record_spec();
  bool operator==(const KnowledgeModelPreparationInput&) const = default;
};

// knowledge_provider_save. `api_key` is a secret the user typed: it goes to
// the credential store and must never be logged.
struct KnowledgeProviderSaveInput {
  std::string capability;
  std::string mode;
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
  std::optional<std::string> api_key;
  std::optional<std::string> rerank_execution_mode;

  static const RecordSpec<KnowledgeProviderSaveInput>& record_spec();
  bool operator==(const KnowledgeProviderSaveInput&) const = default;
};

// knowledge_provider_test. `api_key` is a secret, as above.
struct KnowledgeProviderTestInput {
  std::string capability;
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
  std::optional<std::string> api_key;

  static const RecordSpec<KnowledgeProviderTestInput>& record_spec();
  bool operator==(const KnowledgeProviderTestInput&) const = default;
};

// knowledge_provider_consent.
struct KnowledgeConsentInput {
  std::string capability;
  bool confirmed = false;

  static const RecordSpec<KnowledgeConsentInput>& record_spec();
  bool operator==(const KnowledgeConsentInput&) const = default;
};

}  // namespace ombrix
