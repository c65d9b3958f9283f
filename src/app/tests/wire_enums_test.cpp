// The wire texts of every enumeration the system writes. Each enumeration
// lives with the subsystem that owns it; this is the test program that sees
// them all.

#include <gtest/gtest.h>

#include "app/settings_summary.h"
#include "core/json_writer.h"
#include "core/runtime_state.h"
#include "core/wire_text.h"
#include "diagnostics/diagnostic_event_type.h"
#include "wire_records/document_states.h"
#include "wire_records/oauth_states.h"
#include "wire_records/status_records.h"
#include "wire_records/sheet_states.h"
#include "tunnel/tunnel_state.h"
#include "wire_records/update_phase.h"

namespace ombrix {
namespace {

// Walks the text table by index and casts each index to the enumeration, so the enumerators must
// count up from 0 in the same order as their texts. A text that appears twice in one table fails,
// since looking it up can give back only one of the two values.
template <typename E>
void expect_round_trip() {
  const auto& texts = WireTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto value = static_cast<E>(i);
    EXPECT_EQ(enum_from_wire_text<E>(wire_text(value)), value) << texts[i];
  }
  // An empty text must not be read as any member, not even as the first one.
  EXPECT_EQ(enum_from_wire_text<E>(""), std::nullopt);
}

// The list is kept by hand: an enumeration is covered only once it has a line here.
TEST(WireEnums, EveryMemberRoundTrips) {
  expect_round_trip<RuntimeState>();
  expect_round_trip<WorkbookSaveState>();
  expect_round_trip<TunnelState>();
  expect_round_trip<TunnelMode>();
  expect_round_trip<TunnelFailureReason>();
  expect_round_trip<OAuthClientState>();
  expect_round_trip<OAuthClientSource>();
  expect_round_trip<OAuthClientKind>();
  expect_round_trip<OAuthGrantState>();
  expect_round_trip<OnboardingState>();
  expect_round_trip<DataLocationLabel>();
  expect_round_trip<IntegrationState>();
  expect_round_trip<DocumentFormat>();
  expect_round_trip<DocumentSessionState>();
  expect_round_trip<WritabilityReason>();
  expect_round_trip<SheetsChangeKind>();
  expect_round_trip<DocumentChangeKind>();
  expect_round_trip<SheetsEngineId>();
  expect_round_trip<AiWriteStopPhase>();
  expect_round_trip<UpdatePhase>();
  expect_round_trip<BriskoSheetsSavePhase>();
  expect_round_trip<DiagnosticEventType>();
}

// The round trip above would still pass if a text were misspelt in the table, because it reads
// back what it wrote. The literal texts here pin the actual spelling, with hyphens in some
// enumerations and underscores in others.
TEST(WireEnums, TextsKeepTheirOwnSeparatorsAndSets) {
  EXPECT_EQ(wire_text(RuntimeState::ReadyLocked), "ready-locked");
  EXPECT_EQ(wire_text(AiWriteStopPhase::StoppedWithRollback), "stopped-with-rollback");
  EXPECT_EQ(wire_text(OnboardingState::NotStarted), "not_started");
  EXPECT_EQ(wire_text(UpdatePhase::UpToDate), "up_to_date");
  EXPECT_EQ(wire_text(WritabilityReason::ReadOnlyPreserved), "read_only_preserved");
  EXPECT_EQ(wire_text(UpdatePhase::Unsupported), "unsupported");
  // Pins the number of phases, so adding or removing one means changing this line too.
  EXPECT_EQ(WireTexts<UpdatePhase>::texts.size(), 9u);
  // No conversion between the two separator styles when reading.
  EXPECT_EQ(enum_from_wire_text<RuntimeState>("ready_locked"), std::nullopt);
  EXPECT_EQ(enum_from_wire_text<OnboardingState>("not-started"), std::nullopt);
  // Reading is exact about letter case as well as separators.
  EXPECT_EQ(enum_from_wire_text<RuntimeState>("Ready"), std::nullopt);
  // Shared texts belong to each enumeration separately.
  EXPECT_EQ(enum_from_wire_text<TunnelState>("ready"), TunnelState::Ready);
  // TunnelState has no member with this text, so the result is nullopt rather than some nearest
  // state.
  EXPECT_EQ(enum_from_wire_text<TunnelState>("failed"), std::nullopt);
}

// The texts go into the writer as they are, and the comparison is with the whole output, so it
// also fixes the order of the members and the absence of spaces.
TEST(WireEnums, WrittenAsJsonStrings) {
  JsonWriter writer;
  writer.begin_object()
      .member("state", wire_text(RuntimeState::ReadyLocked))
      .member("phase", wire_text(BriskoSheetsSavePhase::RecoveryDiscard))
      .end_object();
  EXPECT_EQ(writer.text(), R"({"state":"ready-locked","phase":"recovery_discard"})");
}

}  // namespace
}  // namespace ombrix
