#pragma once
// The Docs app's eleven "brisko_document_" commands over the document
// store: their checks, the Base64 transfer of
// whole DOCX files, the file dialogs of import and save-as, and the error
// records. Each body runs synchronously on the calling thread (its dialogs
// block it) and answers a result record or one ErrorEnvelope.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/confirmation_store.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "documents/document_store.h"
#include "platform/command_channel.h"
#include "platform/dialogs.h"
#include "platform/shell.h"
#include "wire_records/document_inputs.h"
#include "wire_records/document_records.h"

namespace ombrix::app {

template <typename T>
using CommandResult = Result<T, ErrorEnvelope>;

inline constexpr std::size_t kMaxListedDocuments = 200;
inline constexpr std::size_t kMaxDocumentListJsonBytes = 1 << 20;

// The record that describes one document to the front end.
DocumentRecord document_info_from_record(const documents::DocumentRecord& record, documents::DocumentStore& store);

CommandResult<DocumentList> document_list(documents::DocumentStore& store);
CommandResult<DocumentOpenResult> document_open(documents::DocumentStore& store, const BriskoDocumentOpenInput& input);
CommandResult<DocumentResult> document_save(documents::DocumentStore& store, const BriskoDocumentSaveInput& input);
CommandResult<DocumentCreateResult> document_create(documents::DocumentStore& store,
                                                    const BriskoDocumentCreateInput& input);
CommandResult<DocumentImportResult> document_import(documents::DocumentStore& store, platform::DialogService& dialogs,
                                                    const BriskoDocumentImportInput& input);
CommandResult<DocumentResult> document_rename(documents::DocumentStore& store, const BriskoDocumentRenameInput& input);
CommandResult<DocumentSaveAsResult> document_save_as(documents::DocumentStore& store, platform::DialogService& dialogs,
                                                     const BriskoDocumentSaveAsInput& input);
CommandResult<DocumentDeletePrepareResult> document_delete_prepare(documents::DocumentStore& store,
                                                                   ConfirmationStore& confirmations,
                                                                   const BriskoDocumentDeletePrepareInput& input);
CommandResult<DocumentDeleteResult> document_delete(documents::DocumentStore& store, ConfirmationStore& confirmations,
                                                    const BriskoDocumentDeleteInput& input);
CommandResult<DocumentCloseResult> document_close(documents::DocumentStore& store,
                                                  const BriskoDocumentCloseInput& input);
CommandResult<DocumentSessionUpdateResult> document_session_update(documents::DocumentStore& store,
                                                                   const BriskoDocumentSessionUpdateInput& input);

// The dispatcher's rows of the document commands: each takes the managed
// states and the input, runs the body and answers through the call.
std::span<const CommandEntry> document_command_entries();

}  // namespace ombrix::app
