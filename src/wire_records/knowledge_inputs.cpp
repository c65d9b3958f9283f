/*
 * Ties the JSON keys of the knowledge commands' input to struct members, one table per record.
 * Each table is a function-local static, built on the first record_spec() call and returned by
 * reference afterwards. Entries stand in the order in which the array form is read, so moving one
 * changes what a positional input means.
 */
#include "wire_records/knowledge_inputs.h"

namespace ombrix {

const RecordSpec<KnowledgeSearchInput>& KnowledgeSearchInput::record_spec() {
  using R = KnowledgeSearchInput;
  static const RecordSpec<R> spec{"KnowledgeSearchInput", {required_field<&R::query>("query")}};
  return spec;
}

const RecordSpec<KnowledgeDocIdInput>& KnowledgeDocIdInput::record_spec() {
  using R = KnowledgeDocIdInput;
  static const RecordSpec<R> spec{"KnowledgeDocIdInput", {required_field<&R::doc_id>("docId")}};
  return spec;
}

const RecordSpec<KnowledgeModelPreparationInput>& KnowledgeModelPreparationInput::record_spec() {
  using R = KnowledgeModelPreparationInput;
  static const RecordSpec<R> spec{"KnowledgeModelPreparationInput",
                                  {required_field<&R::capability>("capability")}};
  return spec;
}

const RecordSpec<KnowledgeProviderSaveInput>& KnowledgeProviderSaveInput::record_spec() {
  using R = KnowledgeProviderSaveInput;
  // The two required fields come first because only defaulted ones may be left off the end of an
  // array: two to six elements read.
  static const RecordSpec<R> spec{
      "KnowledgeProviderSaveInput",
      {required_field<&R::capability>("capability"), required_field<&R::mode>("mode"),
       defaulted_field<&R::endpoint>("endpoint"), defaulted_field<&R::model_name>("modelName"),
       defaulted_field<&R::api_key>("apiKey"),
       defaulted_field<&R::rerank_execution_mode>("rerankExecutionMode")}};
  return spec;
}

const RecordSpec<KnowledgeProviderTestInput>& KnowledgeProviderTestInput::record_spec() {
  using R = KnowledgeProviderTestInput;
  // There is no mode here, so the second array position is the endpoint, where the save record has
  // its mode.
  static const RecordSpec<R> spec{
      "KnowledgeProviderTestInput",
      {required_field<&R::capability>("capability"), defaulted_field<&R::endpoint>("endpoint"),
       defaulted_field<&R::model_name>("modelName"), defaulted_field<&R::api_key>("apiKey")}};
  return spec;
}

const RecordSpec<KnowledgeConsentInput>& KnowledgeConsentInput::record_spec() {
  using R = KnowledgeConsentInput;
  // `confirmed` is required although the member starts as false: an input without it is refused,
  // not taken as a declined consent.
  static const RecordSpec<R> spec{"KnowledgeConsentInput",
                                  {required_field<&R::capability>("capability"),
                                   required_field<&R::confirmed>("confirmed")}};
  return spec;
}

}  // namespace ombrix
