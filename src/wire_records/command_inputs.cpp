/*
 * Holds the table that ties each declared command name to the record it reads, and derives two
 * things from it: the help text and the debug check on reads. Lookups go by binary search, so the
 * table has to stay sorted by name. Rows refer to a record through a function that returns its
 * shape, and both the help and the check call that function when they need the fields. Because a
 * shape is identified by its address, each record type must keep a single spec object for the
 * whole run.
 */
#include "wire_records/command_inputs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "wire_records/access_inputs.h"
#include "wire_records/command_args.h"
#include "wire_records/document_inputs.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/log_inputs.h"
#include "wire_records/save_inputs.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/workbook_inputs.h"

namespace ombrix {

namespace {

// The table stores this function's address and not the shape's, which lets the table be a
// compile-time constant: no record spec is built until someone asks for the shape.
template <RecordType T>
const RecordShape* shape_of() {
  return &T::record_spec().shape();
}

// The template argument has to be the very type the command passes to read_command_input, since
// debug builds compare the two. Several commands may share one record, as ai_connection_enable and
// ai_connection_disable do.
template <RecordType T>
constexpr CommandInputDeclaration required_input(std::string_view command) {
  return {command, CommandInputForm::Required, &shape_of<T>};
}

// For commands that read through read_optional_command_input; declaring one of them as required
// would abort a debug build at its first read.
template <RecordType T>
constexpr CommandInputDeclaration optional_input(std::string_view command) {
  return {command, CommandInputForm::Optional, &shape_of<T>};
}

// The shape stays null here, so code that uses a declaration must test the form before calling
// shape().
constexpr CommandInputDeclaration no_input(std::string_view command) {
  return {command, CommandInputForm::None, nullptr};
}

// In ascending byte order of the name.
constexpr auto kDeclarations = std::to_array<CommandInputDeclaration>({
    required_input<AiConnectionUpdateInput>("ai_connection_disable"),
    required_input<AiConnectionUpdateInput>("ai_connection_enable"),
    no_input("app_update_check"),
    required_input<AppUpdateInstallEnvelope>("app_update_install"),
    no_input("app_update_status"),
    required_input<BriskoDocumentCloseInput>("brisko_document_close"),
    required_input<BriskoDocumentCreateInput>("brisko_document_create"),
    required_input<BriskoDocumentDeleteInput>("brisko_document_delete"),
    required_input<BriskoDocumentDeletePrepareInput>("brisko_document_delete_prepare"),
    required_input<BriskoDocumentImportInput>("brisko_document_import"),
    no_input("brisko_document_list"),
    required_input<BriskoDocumentOpenInput>("brisko_document_open"),
    required_input<BriskoDocumentRenameInput>("brisko_document_rename"),
    required_input<BriskoDocumentSaveInput>("brisko_document_save"),
    required_input<BriskoDocumentSaveAsInput>("brisko_document_save_as"),
    required_input<BriskoDocumentSessionUpdateInput>("brisko_document_session_update"),
    required_input<BriskoSheetsAiWriteStopInput>("brisko_sheets_ai_write_stop"),
    required_input<BriskoSheetsClipboardFormatInput>("brisko_sheets_clipboard_format"),
    required_input<BriskoSheetsClipboardParseInput>("brisko_sheets_clipboard_parse"),
    required_input<BriskoSheetsEditsApplyInput>("brisko_sheets_edits_apply"),
    required_input<BriskoSheetsExportCsvInput>("brisko_sheets_export_csv"),
    required_input<BriskoSheetsImportCsvInput>("brisko_sheets_import_csv"),
    required_input<BriskoSheetsRangeReadInput>("brisko_sheets_range_read"),
    required_input<BriskoSheetsFormulaCellsInput>("brisko_sheets_read_formula_cells"),
    required_input<BriskoSheetsSaveInput>("brisko_sheets_save"),
    required_input<BriskoSheetsSaveInput>("brisko_sheets_save_as"),
    required_input<BriskoSheetsSessionCloseInput>("brisko_sheets_session_close"),
    required_input<BriskoSheetsSessionOpenInput>("brisko_sheets_session_open"),
    required_input<BriskoSheetsSessionUpdateInput>("brisko_sheets_session_update"),
    required_input<CreateClientTokenInput>("client_token_create"),
    no_input("client_token_list"),
    required_input<RevokeClientTokenInput>("client_token_revoke"),
    required_input<RotateClientTokenInput>("client_token_rotate"),
    no_input("collect_system_info"),
    no_input("desktop_request_exit"),
    no_input("knowledge_add_files"),
    required_input<KnowledgeDocIdInput>("knowledge_document_reindex"),
    required_input<KnowledgeDocIdInput>("knowledge_document_remove"),
    no_input("knowledge_list_documents"),
    required_input<KnowledgeModelPreparationInput>("knowledge_model_cancel"),
    required_input<KnowledgeModelPreparationInput>("knowledge_model_download"),
    required_input<KnowledgeModelPreparationInput>("knowledge_model_import"),
    required_input<KnowledgeConsentInput>("knowledge_provider_consent"),
    required_input<KnowledgeProviderSaveInput>("knowledge_provider_save"),
    required_input<KnowledgeProviderTestInput>("knowledge_provider_test"),
    no_input("knowledge_providers_get"),
    no_input("knowledge_rebuild_index"),
    required_input<KnowledgeSearchInput>("knowledge_search"),
    no_input("knowledge_status"),
    required_input<LogExportInput>("log_export"),
    no_input("log_list"),
    required_input<OAuthClientAddInput>("oauth_client_add"),
    required_input<OAuthClientCallbackResolveInput>("oauth_client_callback_resolve"),
    required_input<OAuthClientCredentialGenerateInput>("oauth_client_credential_generate"),
    no_input("oauth_client_list"),
    required_input<OAuthClientPreregistrationDisableInput>("oauth_client_preregistration_disable"),
    no_input("oauth_client_preregistration_list"),
    required_input<OAuthClientPreviewInput>("oauth_client_preview"),
    required_input<OAuthClientRemoveInput>("oauth_client_remove"),
    optional_input<OAuthGrantListInput>("oauth_grant_list"),
    required_input<OAuthGrantRevokeInput>("oauth_grant_revoke"),
    no_input("oauth_grant_revoke_all"),
    required_input<OAuthGrantRevokeSourceInput>("oauth_grant_revoke_source"),
    no_input("onboarding_get_state"),
    required_input<SetOnboardingStateInput>("onboarding_set_state"),
    required_input<RuntimeLogExportInput>("runtime_log_export"),
    optional_input<RuntimeLogQueryInputDto>("runtime_log_list"),
    no_input("runtime_pause"),
    no_input("runtime_resume"),
    no_input("runtime_status"),
    no_input("settings_read"),
    no_input("tunnel_disable"),
    required_input<TunnelEnableInput>("tunnel_enable"),
    no_input("tunnel_named_clear"),
    required_input<TunnelNamedConfigureInput>("tunnel_named_configure"),
    no_input("tunnel_status"),
    required_input<WorkbookCreateInput>("workbook_create"),
    required_input<WorkbookDeleteInput>("workbook_delete"),
    required_input<WorkbookDeletePrepareInput>("workbook_delete_prepare"),
    no_input("workbook_list"),
    required_input<WorkbookOpenInput>("workbook_open"),
    required_input<WorkbookRenameInput>("workbook_rename"),
});

// Only the Optional wording mentions null: a Defaulted field may be left out, but the help does
// not offer null for it.
std::string_view presence_words(Presence presence) {
  switch (presence) {
    case Presence::Required:
      return "required";
    case Presence::Optional:
      return "optional, may be null";
    case Presence::Defaulted:
      return "optional";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that a compiler
  // can warn when a new one is not handled.
  return "";
}

// Drops the 7 characters of "struct ", so "struct LogExportInput" is shown as "LogExportInput";
// other descriptions pass unchanged. The result is a view into the shape's own description and
// must not outlive the shape.
std::string_view record_name(const RecordShape& shape) {
  std::string_view name = shape.description;
  if (name.starts_with("struct ")) name.remove_prefix(7);
  return name;
}

// A placeholder for a required value in the skeleton payload.
std::string placeholder(const FieldShape& field) {
  // The choice below rests on the wording of this description, so a change to the kind texts of
  // the field readers has to be matched here, or the field falls through to the bare "…" at the
  // end.
  const std::string kind = field.describe ? field.describe() : "a value";
  if (kind == "string") return "\"…\"";
  if (kind == "boolean") return "false";
  if (kind.starts_with("integer") || kind == "number") return "0";
  if (kind.starts_with("array")) return "[]";
  if (kind.starts_with("object")) return "{…}";
  // Takes the first allowed word together with its quotes. For one of "quick" or "named" the
  // opening quote is at 7 and the search from 8 finds the closing one at 13, so 13 - 6 = 7
  // characters are cut: "quick" with both quotes.
  if (kind.starts_with("one of \"")) return kind.substr(7, kind.find('"', 8) - 6);
  return "…";
}

// Appends one record's section to `out` and queues the nested records it meets instead of
// descending into them, so each gets a section of its own after this one. The caller must already
// have put `shape` itself into `shown`.
void describe_record(const RecordShape& shape, std::string& out, std::set<const RecordShape*>& shown,
                     std::vector<const RecordShape*>& pending) {
  out += "  " + std::string(record_name(shape)) + ", an object";
  out += shape.fields.empty() ? " with no fields\n" : " with these fields:\n";
  for (const FieldShape& field : shape.fields) {
    out += "    \"" + std::string(field.key) + "\": " + (field.describe ? field.describe() : "a value") + " (" +
           std::string(presence_words(field.presence)) + ")\n";
    // insert() reports whether the record is new, so one used by several fields is described once,
    // and a record that contains itself does not keep the queue growing for ever.
    if (const RecordShape* nested = field.nested ? field.nested() : nullptr; nested && shown.insert(nested).second) {
      pending.push_back(nested);
    }
  }
  if (shape.unknown_keys == UnknownKeys::Refuse) out += "    (other keys are refused)\n";
}

}  // namespace

std::span<const CommandInputDeclaration> declared_command_inputs() { return kDeclarations; }

// Relies on the table's order: a row out of place could make its command look undeclared, and the
// debug check would then skip it silently. A name that is a prefix of another sorts first, as
// oauth_grant_revoke does before oauth_grant_revoke_all.
const CommandInputDeclaration* find_declared_command_input(std::string_view command) {
  const auto found = std::lower_bound(kDeclarations.begin(), kDeclarations.end(), command,
                                      [](const CommandInputDeclaration& entry, std::string_view name) {
                                        return entry.command < name;
                                      });
  // lower_bound gives the first name not less than the one sought, so the equality test is needed:
  // "log" lands on "log_export" and yields null. The pointer refers to the static table and stays
  // valid.
  return found != kDeclarations.end() && found->command == command ? &*found : nullptr;
}

std::string command_input_help(const CommandInputDeclaration& declaration) {
  const std::string command(declaration.command);
  // Must return before the shape is fetched, because the function pointer is null for this form.
  if (declaration.form == CommandInputForm::None) {
    return "usage: ombrix invoke " + command + "\n\n" + command + " takes no input.\n";
  }
  const RecordShape& shape = *declaration.shape();
  std::string skeleton;
  for (const FieldShape& field : shape.fields) {
    // Only fields that must be given enter the skeleton. BriskoDocumentCreateInput has a single,
    // optional field, so its sample payload is {"input":{}}.
    if (field.presence != Presence::Required) continue;
    skeleton += (skeleton.empty() ? "" : ",") + ("\"" + std::string(field.key) + "\":" + placeholder(field));
  }
  // The single quotes let the JSON with its double quotes be pasted into a POSIX shell as one
  // argument.
  std::string out = "usage: ombrix invoke " + command + " '{\"input\":{" + skeleton + "}}'\n\n";
  out += declaration.form == CommandInputForm::Required
             ? "The payload's \"input\" is required: an object " + std::string(record_name(shape)) + ".\n"
             : "The payload's \"input\" may be left out or null; when given, an object " +
                   std::string(record_name(shape)) + ".\n";
  out += "Keys are matched exactly; values must have the kinds shown.\n\n";
  // Starts with the top record, so a nested field that leads back to it adds no second section.
  std::set<const RecordShape*> shown{&shape};
  std::vector<const RecordShape*> pending{&shape};
  // Goes by index because describe_record appends to `pending` while the loop runs, which may move
  // the vector's storage and would invalidate iterators. Sections come out level by level: the
  // input record, then the records it names, then theirs.
  for (std::size_t i = 0; i < pending.size(); ++i) describe_record(*pending[i], out, shown, pending);
  return out;
}

namespace command_args_detail {

void check_declared_input(std::string_view command, const RecordShape& shape, bool optional) {
#ifndef NDEBUG
  const CommandInputDeclaration* declared = find_declared_command_input(command);
  if (declared == nullptr) return;
  const CommandInputForm form = optional ? CommandInputForm::Optional : CommandInputForm::Required;
  // The form is compared first, so a command declared without input fails here before its null
  // shape function could be called. Shapes are compared by address: two record types with
  // identical fields still count as different.
  if (declared->form == form && declared->shape() == &shape) return;
  // A string_view need not end in a null character, hence the explicit length, which printf takes
  // as an int.
  std::fprintf(stderr, "command `%.*s` reads %s%s, which its declared input does not say\n",
               static_cast<int>(command.size()), command.data(), shape.description.c_str(),
               optional ? " (optional)" : "");
  std::abort();
#else
  (void)command;
  (void)shape;
  (void)optional;
#endif
}

}  // namespace command_args_detail

}  // namespace ombrix
