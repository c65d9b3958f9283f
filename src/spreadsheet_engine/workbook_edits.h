#pragma once
// Edits of an open workbook model: a batch of operations applied all or
// none, with what it takes to roll the batch back, and the undo and redo
// history of a session built on that. A rollback restores the model so
// exactly that an export afterwards gives the bytes it gave before.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/result.h"
#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_engine/edit_log.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

// Applies `operations` in order to the sheet `sheet_id` (a range may name
// another sheet with a "Name!" prefix). On the first failure everything the
// batch did is rolled back and the failure returned; on success `log`
// holds the rollback. History operations are not edits and are refused.
Result<BatchOutcome, EditError> apply_batch(Workbook& workbook, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, UndoLog& log,
                                            const EditLimits& limits = {});

// Restores the state before the batch whose log this is; the log is spent.
void roll_back(Workbook& workbook, UndoLog& log);

// A rough size of a sheet in memory, for the history's cap.
std::size_t approximate_bytes(const Sheet& sheet);

// The undo and redo stacks of one session. An entry is the batch's rollback
// and the batch itself (redo applies it again). Entries are dropped oldest
// first when the rollbacks together pass `byte_cap` or their number passes
// `entry_cap`; a batch whose rollback alone is larger is not kept at all.
class EditHistory {
 public:
  EditHistory(std::size_t byte_cap, std::size_t entry_cap) : byte_cap_(byte_cap), entry_cap_(entry_cap) {}

  // Records an applied batch and forgets what could be redone. False when
  // the batch could not be kept.
  bool push(UndoLog log, std::vector<ApplyOp> operations, std::string sheet_id);
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  // Rolls the newest batch back. Nothing to undo is an error.
  Result<BatchOutcome, EditError> undo(Workbook& workbook);
  // Applies the batch undone last again.
  Result<BatchOutcome, EditError> redo(Workbook& workbook, const EditLimits& limits);

 private:
  struct Entry {
    UndoLog log;
    std::vector<ApplyOp> operations;
    std::string sheet_id;
  };
  void trim();

  std::size_t byte_cap_;
  std::size_t entry_cap_;
  std::size_t bytes_ = 0;
  std::deque<Entry> undo_;
  std::vector<Entry> redo_;
};

}  // namespace ombrix::spreadsheet_engine
