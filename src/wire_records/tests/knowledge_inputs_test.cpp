/*
 * Pins how the knowledge command inputs read from JSON and the exact wording of each refusal. The
 * tables go through expect_reads and expect_refusals, which parse the text, call from_json_value
 * and compare the record or the message. A record reads from an object by key or from an array by
 * position, so the order of its fields is fixed here too.
 */
#include "wire_records/knowledge_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;

TEST(KnowledgeInputs, SingleKeyRecords) {
  expect_reads<KnowledgeSearchInput>({{R"({"query": ""})", {""}}, {R"(["q"])", {"q"}}});
  expect_refusals<KnowledgeSearchInput>({
      {"{}", "missing field `query`"},
      {R"("q")", R"(invalid type: string "q", expected struct KnowledgeSearchInput)"},
  });
  // A null in a required string is a type error, not a missing field.
  expect_refusals<KnowledgeDocIdInput>({{R"({"docId": null})", "invalid type: null, expected a string"}});
  // Keys match by exact case, so `Capability` is skipped and `capability` counts as absent.
  expect_refusals<KnowledgeModelPreparationInput>({{R"({"Capability": "embedding"})", "missing field `capability`"}});
}

TEST(KnowledgeInputs, ProviderRecords) {
  // Absent and null both leave an optional empty, and the unknown key `other` is skipped. Arrays
  // may stop after the required fields; nulls hold the places before a later value, so "cpu" lands
  // in the sixth.
  expect_reads<KnowledgeProviderSaveInput>({
      {R"({"capability": "llm", "mode": "remote"})", {"llm", "remote", {}, {}, {}, {}}},
      {R"({"capability": "llm", "mode": "remote", "endpoint": null, "other": 1})",
       {"llm", "remote", {}, {}, {}, {}}},
      {R"(["llm", "remote"])", {"llm", "remote", {}, {}, {}, {}}},
      {R"(["llm", "remote", "https://e", null, "k"])", {"llm", "remote", "https://e", {}, "k", {}}},
      {R"(["rerank", "local", null, null, null, "cpu"])", {"rerank", "local", {}, {}, {}, "cpu"}},
  });
  // One element is too short because `mode` is required; seven exceed the six fields and get the
  // other length message.
  expect_refusals<KnowledgeProviderSaveInput>({
      {"{}", "missing field `capability`"},
      {R"({"capability": "llm"})", "missing field `mode`"},
      {R"({"capability": "llm", "mode": null})", "invalid type: null, expected a string"},
      {R"({"capability": "llm", "mode": "remote", "apiKey": 123})",
       "invalid type: integer `123`, expected a string"},
      {R"(["llm"])", "invalid length 1, expected struct KnowledgeProviderSaveInput with 6 elements"},
      {R"(["llm", "remote", null, null, null, null, null])",
       "invalid length 7, expected fewer elements in array"},
  });

  expect_reads<KnowledgeProviderTestInput>({
      {R"(["embedding"])", {"embedding", {}, {}, {}}},
      {R"(["embedding", "https://e", "m", "k"])", {"embedding", "https://e", "m", "k"}},
  });
  expect_refusals<KnowledgeProviderTestInput>({
      {"[]", "invalid length 0, expected struct KnowledgeProviderTestInput with 4 elements"},
  });

  expect_reads<KnowledgeConsentInput>({{R"(["llm", true])", {"llm", true}}});
  expect_refusals<KnowledgeConsentInput>({
      {"{}", "missing field `capability`"},
      {R"({"capability": "llm"})", "missing field `confirmed`"},
      {R"({"capability": "llm", "confirmed": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
  });
}

}  // namespace
}  // namespace ombrix
