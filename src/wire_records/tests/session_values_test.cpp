/*
 * Checks how session states, save phases and signed 64-bit integers are read from JSON on their
 * own, outside any record. A test passes a JSON value to one reader, then compares either the
 * value it holds or the refusal text that outcome extracts. Refusals are compared as whole
 * strings, so a change in wording, or in the order of the listed variants, fails here. The tests
 * share no state and can run in any order.
 */
#include "wire_records/session_values.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::parse_text;

// Folds a read into one string so that a single comparison covers both paths: a read that succeeds
// by mistake yields `<read>`, which differs from the expected message and shows up in the failure
// output.
template <typename T>
std::string outcome(const Result<T, RecordReadError>& read) {
  return read.ok() ? "<read>" : read.error().message;
}

TEST(SessionValues, SessionStates) {
  EXPECT_EQ(*read_session_state_value(parse_text(R"("detached")")), DocumentSessionState::Detached);
  // A state may also arrive as a map with one key and a null value, equal to the plain string.
  EXPECT_EQ(*read_session_state_value(parse_text(R"({"clean": null})")), DocumentSessionState::Clean);
  // Names are matched with case, and zero keys get the same message as two.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"("Detached")", "unknown variant `Detached`, expected one of `dirty`, `clean`, `detached`"},
      {R"({"clean": 1})", "invalid type: integer `1`, expected unit"},
      // The key is judged before its value.
      {R"({"bogus": 1})", "unknown variant `bogus`, expected one of `dirty`, `clean`, `detached`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"clean": null, "dirty": null})", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(outcome(read_session_state_value(parse_text(text))), message) << text;
  }
}

TEST(SessionValues, SavePhases) {
  const std::pair<std::string_view, BriskoSheetsSavePhase> phases[] = {
      {"begin", BriskoSheetsSavePhase::Begin},
      {"read_entry", BriskoSheetsSavePhase::ReadEntry},
      {"write_entry", BriskoSheetsSavePhase::WriteEntry},
      {"commit", BriskoSheetsSavePhase::Commit},
      {"cancel", BriskoSheetsSavePhase::Cancel},
      {"recovery", BriskoSheetsSavePhase::Recovery},
      {"recovery_restore", BriskoSheetsSavePhase::RecoveryRestore},
      {"recovery_discard", BriskoSheetsSavePhase::RecoveryDiscard},
  };
  for (const auto& [text, phase] : phases) {
    // The ASSERT below ends the test before a failed read could be dereferenced.
    auto read = read_save_phase_value(nlohmann::json(text));
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, phase);
  }
  EXPECT_EQ(outcome(read_save_phase_value(parse_text(R"("recovery-restore")"))),
            "unknown variant `recovery-restore`, expected one of `begin`, `read_entry`, "
            "`write_entry`, `commit`, `cancel`, `recovery`, `recovery_restore`, "
            "`recovery_discard`");
}

TEST(SessionValues, SignedVersions) {
  EXPECT_EQ(*read_signed_integer_value(parse_text("-1")), -1);
  // This number is 2^63, one above the largest i64, so its value is refused; 3.0 is refused for
  // its type although it is whole.
  EXPECT_EQ(outcome(read_signed_integer_value(parse_text("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(outcome(read_signed_integer_value(parse_text("3.0"))),
            "invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(outcome(read_signed_integer_value(parse_text(R"("3")"))),
            R"(invalid type: string "3", expected i64)");
  EXPECT_EQ(outcome(read_signed_integer_value(parse_text("null"))), "invalid type: null, expected i64");
  // Null is a successful read here, so success and the empty optional are checked separately.
  auto absent = read_optional_signed_integer_value(parse_text("null"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, std::nullopt);
}

}  // namespace
}  // namespace ombrix
