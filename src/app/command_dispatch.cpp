#include "app/command_dispatch.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/json_writer.h"

#include "app/ai_connection_switch.h"
#include "app/desktop.h"
#include "app/document_commands.h"
#include "app/knowledge_commands.h"
#include "app/oauth_commands.h"
#include "app/settings_row.h"
#include "records/access_inputs.h"
#include "records/command_args.h"
#include "app/runtime_owner.h"
#include "app/settings_summary.h"
#include "app/tunnel_setup.h"
#include "app/update_setup.h"
#include "diagnostics/diagnostics_export.h"
#include "diagnostics/runtime_log_commands.h"
#include "diagnostics/system_info.h"
#include "records/log_inputs.h"
#include "records/log_records.h"
#include "mcp/token_manager.h"
#include "app/workbook_commands.h"
#include "sheets/edit_application.h"
#include "sheets/export_csv.h"
#include "sheets/formula_cells.h"
#include "sheets/immediate_commands.h"
#include "sheets/import_csv.h"
#include "sheets/save_pipeline.h"
#include "sheets/session_commands.h"
#include "sheets/xlsx_open.h"

namespace ombrix::app {

// The command pool is small and every command shares it, so work that can
// take long (reading up to six log files, writing an export) runs on a pool
// of its own, and an export's save dialog is awaited through its answer
// callback, holding no thread at all while the user decides.
struct CommandDispatcher::LongWork {
  static constexpr std::size_t kThreads = 2;
  boost::asio::thread_pool pool{kThreads};
  // Knowledge commands wait on dialogs, file copies and whole index
  // rebuilds; they get threads of their own so log reads never queue
  // behind them.
  static constexpr std::size_t kKnowledgeThreads = 4;
  boost::asio::thread_pool knowledge{kKnowledgeThreads};
};

namespace {

using platform::CallContext;
using platform::CommandResponder;
using platform::Shell;

using Call = CommandCall;

using ArmBody = void (*)(Call&);

struct Arm {
  std::string_view name;
  ArmBody body;
};

void run_long(Call& call, std::function<void(CommandResponder&)> body) {
  answer_later(call, call.run_long, std::move(body));
}

using FinishExport =
    std::function<Result<LogExportResult, ErrorEnvelope>(const std::optional<std::filesystem::path>&)>;

// Shows the save dialog and returns at once; its answer finishes the export
// on the long-work pool.
void await_save_dialog(const std::shared_ptr<platform::DialogService>& dialogs, platform::SaveFileDialog dialog,
                       LongRunner run_long, CommandResponder& responder, FinishExport finish) {
  auto shared = std::make_shared<CommandResponder>(std::move(responder));
  dialogs->save_file(std::move(dialog), [run_long = std::move(run_long), shared, finish = std::move(finish)](
                                            std::optional<std::filesystem::path> chosen) {
    run_long([shared, finish, chosen = std::move(chosen)] {
      answer(*shared, finish(chosen), result_json_text<LogExportResult>);
    });
  });
}

void runtime_status_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) {
    call.responder.resolve(write_runtime_status(owner->status()));
  }
}

void runtime_pause_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) answer(call.responder, owner->pause(), write_runtime_status);
}

void runtime_resume_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) {
    answer(call.responder, owner->resume(), write_runtime_status);
  }
}

void settings_read_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) {
    call.responder.resolve(write_settings_summary(settings_read(*owner)));
  }
}

void log_list_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) call.responder.resolve(log_list(*owner));
}

void desktop_request_exit_arm(Call& call) {
  auto requested = desktop_request_exit(call.shell, call.context.window_label);
  if (requested) {
    call.responder.resolve("null");
  } else {
    call.responder.reject(nlohmann::json(requested.error()));
  }
}

std::string write_onboarding_result(const OnboardingState& state) {
  JsonWriter writer;
  writer.begin_object().member("state", wire_text(state)).end_object();
  return writer.take();
}

void onboarding_get_state_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) {
    answer(call.responder, onboarding_get_state(owner->domain_db_path()), write_onboarding_result);
  }
}

void onboarding_set_state_arm(Call& call) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<SetOnboardingStateInput>(call);
  if (!input) return;
  answer(call.responder, onboarding_set_state(owner->domain_db_path(), input->state), write_onboarding_result);
}

void ai_connection_arm(Call& call, bool enable_command) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<AiConnectionUpdateInput>(call);
  if (!input) return;
  if (auto mismatch = check_ai_connection_command(enable_command, input->enabled)) {
    call.responder.reject(command_rejection(*mismatch));
    return;
  }
  auto switched = owner->set_ai_connection_enabled(input->enabled);
  if (switched) {
    call.responder.resolve(*switched);
  } else {
    call.responder.reject(command_rejection(switched.error()));
  }
}

diagnostics::RuntimeLogScope runtime_log_scope(const RuntimeOwner& owner) {
  return {owner.current_state(), owner.runtime_log_dir()};
}

void runtime_log_list_arm(Call& call) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_optional_input<RuntimeLogQueryInputDto>(call);
  if (!input) return;
  run_long(call, [scope = runtime_log_scope(*owner),
                  query = input->value_or(RuntimeLogQueryInputDto{})](CommandResponder& responder) {
    answer(responder, diagnostics::runtime_log_list(scope, query), result_json_text<RuntimeLogQueryResult>);
  });
}

// The export commands are tasks: the content is built and the file written
// on the long-work pool, and the dialog in between holds no thread.
void runtime_log_export_arm(Call& call) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<RuntimeLogExportInput>(call);
  if (!input) return;
  auto env = std::make_shared<diagnostics::RuntimeLogExportEnv>();
  env->writer = installed_runtime_log_writer();
  run_long(call, [scope = runtime_log_scope(*owner), input = std::move(*input), env, dialogs = call_dialogs(call.context),
                  run_long = call.run_long](CommandResponder& responder) {
    auto prepared = diagnostics::prepare_runtime_log_export(scope, input, *env);
    if (!prepared) return answer(responder, Result<LogExportResult, ErrorEnvelope>(make_err(prepared.error())),
                                 result_json_text<LogExportResult>);
    auto content = std::make_shared<const diagnostics::ExportContent>(std::move(prepared->content));
    await_save_dialog(dialogs, std::move(prepared->dialog), run_long, responder,
                      [content, env](const std::optional<std::filesystem::path>& chosen) {
                        return diagnostics::finish_runtime_log_export(chosen, *content, *env);
                      });
  });
}

void log_export_arm(Call& call) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<LogExportInput>(call);
  if (!input) return;
  run_long(call, [store = owner->diagnostics_store(), input = std::move(*input), dialogs = call_dialogs(call.context),
                  run_long = call.run_long](CommandResponder& responder) {
    const diagnostics::EventKindClassifier classify = [](const diagnostics::StoredDiagnosticRow& row) {
      return classify_log_event_kind(to_stored_diagnostic_record(row));
    };
    auto prepared = diagnostics::prepare_log_export(store.get(), input, classify);
    if (!prepared) return answer(responder, Result<LogExportResult, ErrorEnvelope>(make_err(prepared.error())),
                                 result_json_text<LogExportResult>);
    auto content = std::make_shared<const diagnostics::ExportContent>(std::move(prepared->content));
    await_save_dialog(dialogs, std::move(prepared->dialog), run_long, responder,
                      [content](const std::optional<std::filesystem::path>& chosen) {
                        return diagnostics::finish_log_export(chosen, *content);
                      });
  });
}

void collect_system_info_arm(Call& call) {
  auto data_folder = call.shell.app_data_dir();
  const auto info =
      diagnostics::collect_system_info(data_folder ? std::optional(*data_folder) : std::nullopt);
  call.responder.resolve(diagnostics::write_system_info(info));
}

void ai_connection_enable_arm(Call& call) { ai_connection_arm(call, true); }
void ai_connection_disable_arm(Call& call) { ai_connection_arm(call, false); }

void client_token_list_arm(Call& call) {
  if (auto tokens = take_state<mcp::TokenManager>(call, "state")) {
    answer(call.responder, tokens->list_tokens(), result_json_text<ClientTokenListResult>);
  }
}

// The plain token leaves only in this answer; the record's copy is wiped once
// written. The tunnel's address comes along only when the remote-access
// secret verifies and the tunnel is ready.
void answer_issued_token(Call& call, Result<ClientTokenIssueResult, ErrorEnvelope> issued) {
  if (!issued) {
    call.responder.reject(command_rejection(issued.error()));
    return;
  }
  issued->tunnel_url = verified_tunnel_url(call.shell);
  std::string text = result_json_text(*issued);
  mcp::wipe_string(issued->plaintext_token);
  call.responder.resolve(std::move(text));
}

void client_token_create_arm(Call& call) {
  auto tokens = take_state<mcp::TokenManager>(call, "state");
  if (!tokens) return;
  auto input = take_input<CreateClientTokenInput>(call);
  if (!input) return;
  answer_issued_token(call, tokens->create_token(*input));
}

void client_token_rotate_arm(Call& call) {
  auto tokens = take_state<mcp::TokenManager>(call, "state");
  if (!tokens) return;
  auto input = take_input<RotateClientTokenInput>(call);
  if (!input) return;
  answer_issued_token(call, tokens->rotate_token(*input));
}

void client_token_revoke_arm(Call& call) {
  auto tokens = take_state<mcp::TokenManager>(call, "state");
  if (!tokens) return;
  auto input = take_input<RevokeClientTokenInput>(call);
  if (!input) return;
  answer(call.responder, tokens->revoke_token(*input), result_json_text<ClientTokenRevokeResult>);
}

// The workbook commands run on the calling thread: the host's calls are
// short registry statements, bounded by its lock and the 5 s lease limit.
void workbook_list_arm(Call& call) {
  if (auto host = take_state<sheets::SheetsHost>(call, "host")) {
    answer(call.responder, workbook_list(*host), result_json_text<WorkbookListResult>);
  }
}

// The engine exports and proves the first file, and writing it can take a
// while on a slow disk, so the create runs as a task off the command pool.
void workbook_create_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto input = take_input<WorkbookCreateInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, input = std::move(*input)](CommandResponder& responder) {
    answer(responder, workbook_create(*host, *sessions, system_clock(), os_random_source(), input),
           result_json_text<WorkbookResult>);
  });
}

void workbook_open_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto input = take_input<WorkbookOpenInput>(call);
  if (!input) return;
  answer(call.responder, workbook_open(*host, *input), result_json_text<WorkbookOpenResult>);
}

void workbook_rename_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto input = take_input<WorkbookRenameInput>(call);
  if (!input) return;
  answer(call.responder, workbook_rename(*host, *input), result_json_text<WorkbookResult>);
}

void workbook_delete_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto confirmations = take_state<ConfirmationStore>(call, "confirmations");
  if (!confirmations) return;
  auto input = take_input<WorkbookDeleteInput>(call);
  if (!input) return;
  auto deleted = workbook_delete(*host, *confirmations, *input);
  if (deleted) {
    if (auto owner = call.shell.try_state<RuntimeOwner>()) owner->close_viewer_sessions_for_workbook(input->workbook_id);
  }
  answer(call.responder, deleted, result_json_text<WorkbookDeleteResult>);
}

void workbook_delete_prepare_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto confirmations = take_state<ConfirmationStore>(call, "confirmations");
  if (!confirmations) return;
  auto input = take_input<WorkbookDeletePrepareInput>(call);
  if (!input) return;
  answer(call.responder, workbook_delete_prepare(*host, *confirmations, *input),
         result_json_text<WorkbookDeletePrepareResult>);
}

void brisko_sheets_ai_write_stop_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto input = take_input<BriskoSheetsAiWriteStopInput>(call);
  if (!input) return;
  answer(call.responder, brisko_sheets_ai_write_stop(*host, *input), result_json_text<AiWriteStopResult>);
}

// Engine requests wait up to their method's limit, so both run off the
// command pool.
void brisko_sheets_range_read_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto input = take_input<BriskoSheetsRangeReadInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, input = std::move(*input)](CommandResponder& responder) {
    answer(responder, sheets::brisko_sheets_range_read(*host, *sessions, input), result_json_text<RangeReadResult>);
  });
}

void brisko_sheets_session_close_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto input = take_input<BriskoSheetsSessionCloseInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, input = std::move(*input)](CommandResponder& responder) {
    answer(responder, sheets::brisko_sheets_session_close(*host, *sessions, input),
           result_json_text<SheetsSessionCloseResult>);
  });
}

void brisko_sheets_session_update_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto input = take_input<BriskoSheetsSessionUpdateInput>(call);
  if (!input) return;
  answer(call.responder, sheets::brisko_sheets_session_update(*host, *input), result_json_text<SheetsSessionUpdateResult>);
}

void brisko_sheets_clipboard_parse_arm(Call& call) {
  auto input = take_input<BriskoSheetsClipboardParseInput>(call);
  if (!input) return;
  answer(call.responder, sheets::brisko_sheets_clipboard_parse(*input), result_json_text<ClipboardParseResult>);
}

void brisko_sheets_clipboard_format_arm(Call& call) {
  auto input = take_input<BriskoSheetsClipboardFormatInput>(call);
  if (!input) return;
  answer(call.responder, sheets::brisko_sheets_clipboard_format(*input), result_json_text<ClipboardFormatResult>);
}

// May wait for the user in the XLSX open dialog and for the engine.
void brisko_sheets_session_open_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto saves = take_state<sheets::SaveService>(call, "host");
  if (!saves) return;
  auto input = take_input<BriskoSheetsSessionOpenInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, saves, dialogs = call_dialogs(call.context), input = std::move(*input)](
                     CommandResponder& responder) {
    const auto pick = [&dialogs]() -> std::optional<std::filesystem::path> {
      auto picked = platform::open_file_and_wait(*dialogs, {"打开 XLSX 工作簿", {{"XLSX 工作簿", {"xlsx"}}}, false, false});
      if (picked.empty()) return std::nullopt;
      return picked.front();
    };
    answer(responder,
           sheets::brisko_sheets_session_open({*host, *sessions, saves->bindings()}, input, pick),
           result_json_text<SheetsSessionOpenResult>);
  });
}

// Both wait for the user in a file dialog and for the engine, so they run
// on the long-work pool.
void brisko_sheets_import_csv_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto input = take_input<BriskoSheetsImportCsvInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, dialogs = call_dialogs(call.context), input = std::move(*input)](
                     CommandResponder& responder) {
    const auto pick = [&dialogs]() -> std::optional<std::filesystem::path> {
      auto picked = platform::open_file_and_wait(*dialogs, {"打开 CSV", {{"CSV", {"csv"}}}, false, false});
      if (picked.empty()) return std::nullopt;
      return picked.front();
    };
    answer(responder, sheets::brisko_sheets_import_csv(*host, *sessions, input, pick),
           result_json_text<CsvImportResult>);
  });
}

// Reads through the source session the save service keeps per workbook.
void brisko_sheets_read_formula_cells_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto saves = take_state<sheets::SaveService>(call, "host");
  if (!saves) return;
  auto input = take_input<BriskoSheetsFormulaCellsInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, saves, input = std::move(*input)](CommandResponder& responder) {
    answer(responder, sheets::brisko_sheets_read_formula_cells(*host, *sessions, saves->bindings(), input),
           result_json_text<FormulaCellsResult>);
  });
}

void brisko_sheets_export_csv_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto input = take_input<BriskoSheetsExportCsvInput>(call);
  if (!input) return;
  run_long(call, [host, sessions, dialogs = call_dialogs(call.context), input = std::move(*input)](
                     CommandResponder& responder) {
    const auto pick = [&dialogs](std::string_view file_name) {
      return platform::save_file_and_wait(*dialogs, {"导出 CSV", {{"CSV", {"csv"}}}, std::string(file_name)});
    };
    answer(responder, sheets::brisko_sheets_export_csv(*host, *sessions, input, pick),
           result_json_text<CsvExportResult>);
  });
}

void brisko_sheets_edits_apply_arm(Call& call) {
  auto host = take_state<sheets::SheetsHost>(call, "host");
  if (!host) return;
  auto sessions = take_state<sheets::EngineSessions>(call, "host");
  if (!sessions) return;
  auto journal = take_state<sheets::EditOperationJournal>(call, "host");
  if (!journal) return;
  auto input = take_input<BriskoSheetsEditsApplyInput>(call);
  if (!input) return;
  platform::Shell& shell = call.shell;
  run_long(call, [host, sessions, journal, &shell, input = std::move(*input)](CommandResponder& responder) {
    const sheets::EditApplication app{*host, *sessions, *journal,
                                      [&shell](std::string_view event, std::string_view payload) {
                                        shell.emit(event, payload);
                                      }};
    answer(responder, sheets::apply_workbook_edits(app, input), result_json_text<EditsApplyResult>);
  });
}

// The save asks its caller where to write and whether to go on, waiting on
// the long-work pool for the answer like the document commands.
sheets::SaveDialogs save_dialogs_of(std::shared_ptr<platform::DialogService> dialogs) {
  return {[dialogs](std::string_view title, std::string_view file_name) {
            return platform::save_file_and_wait(
                *dialogs, {std::string(title), {{"XLSX 工作簿", {"xlsx"}}}, std::string(file_name)});
          },
          [dialogs](std::string_view title, std::string_view message) {
            return platform::confirm_and_wait(*dialogs, {std::string(title), std::string(message)}) ==
                   platform::Confirmation::yes;
          }};
}

void brisko_sheets_save_arm(Call& call) {
  auto saves = take_state<sheets::SaveService>(call, "host");
  if (!saves) return;
  auto input = take_input<BriskoSheetsSaveInput>(call);
  if (!input) return;
  run_long(call, [saves, dialogs = save_dialogs_of(call_dialogs(call.context)), input = std::move(*input)](
                     CommandResponder& responder) {
    Result<SheetsSaveResult, ErrorEnvelope> step = [&]() -> Result<SheetsSaveResult, ErrorEnvelope> {
      if (auto checked = sheets::validate_save_request(input); !checked) return make_err(std::move(checked).error());
      return saves->run_save_request(input, sheets::SaveMode::Save, dialogs);
    }();
    answer(responder, step, result_json_text<SheetsSaveResult>);
  });
}

void brisko_sheets_save_as_arm(Call& call) {
  auto saves = take_state<sheets::SaveService>(call, "host");
  if (!saves) return;
  auto input = take_input<BriskoSheetsSaveInput>(call);
  if (!input) return;
  run_long(call, [saves, dialogs = save_dialogs_of(call_dialogs(call.context)), input = std::move(*input)](
                     CommandResponder& responder) {
    Result<SheetsSaveAsResult, ErrorEnvelope> step = [&]() -> Result<SheetsSaveAsResult, ErrorEnvelope> {
      if (auto checked = sheets::validate_save_request(input); !checked) return make_err(std::move(checked).error());
      auto saved = saves->run_save_request(input, sheets::SaveMode::SaveAs, dialogs);
      if (!saved) return make_err(std::move(saved).error());
      return sheets::to_save_as_result(std::move(saved).value());
    }();
    answer(responder, step, result_json_text<SheetsSaveAsResult>);
  });
}

void app_update_status_arm(Call& call) { serve_app_update_status(call.shell, call.command, call.responder); }
void app_update_check_arm(Call& call) { serve_app_update_check(call.shell, call.command, call.responder); }
void app_update_install_arm(Call& call) {
  serve_app_update_install(call.shell, call.command, call.payload, call.responder);
}

// Remote access: the bodies live with the tunnel's set-up.
void tunnel_arm(Call& call) { serve_tunnel_command(call.shell, call.command, call.payload, call.responder); }
void tunnel_enable_arm(Call& call) { tunnel_arm(call); }
void tunnel_status_arm(Call& call) { tunnel_arm(call); }
void tunnel_disable_arm(Call& call) { tunnel_arm(call); }
void tunnel_named_clear_arm(Call& call) { tunnel_arm(call); }
void tunnel_named_configure_arm(Call& call) { tunnel_arm(call); }

// Sorted by name length, then by name, so a lookup compares only names of
// the caller's length.
constexpr auto kArms = std::to_array<Arm>({
    {"log_list", log_list_arm},
    {"log_export", log_export_arm},
    {"runtime_pause", runtime_pause_arm},
    {"settings_read", settings_read_arm},
    {"workbook_list", workbook_list_arm},
    {"workbook_open", workbook_open_arm},
    {"tunnel_enable", tunnel_enable_arm},
    {"tunnel_status", tunnel_status_arm},
    {"runtime_resume", runtime_resume_arm},
    {"runtime_status", runtime_status_arm},
    {"tunnel_disable", tunnel_disable_arm},
    {"workbook_create", workbook_create_arm},
    {"workbook_delete", workbook_delete_arm},
    {"workbook_rename", workbook_rename_arm},
    {"app_update_check", app_update_check_arm},
    {"runtime_log_list", runtime_log_list_arm},
    {"app_update_status", app_update_status_arm},
    {"client_token_list", client_token_list_arm},
    {"app_update_install", app_update_install_arm},
    {"runtime_log_export", runtime_log_export_arm},
    {"tunnel_named_clear", tunnel_named_clear_arm},
    {"client_token_create", client_token_create_arm},
    {"client_token_revoke", client_token_revoke_arm},
    {"client_token_rotate", client_token_rotate_arm},
    {"collect_system_info", collect_system_info_arm},
    {"desktop_request_exit", desktop_request_exit_arm},
    {"ai_connection_enable", ai_connection_enable_arm},
    {"onboarding_get_state", onboarding_get_state_arm},
    {"onboarding_set_state", onboarding_set_state_arm},
    {"ai_connection_disable", ai_connection_disable_arm},
    {"tunnel_named_configure", tunnel_named_configure_arm},
    {"brisko_sheets_save", brisko_sheets_save_arm},
    {"brisko_sheets_save_as", brisko_sheets_save_as_arm},
    {"workbook_delete_prepare", workbook_delete_prepare_arm},
    {"brisko_sheets_range_read", brisko_sheets_range_read_arm},
    {"brisko_sheets_edits_apply", brisko_sheets_edits_apply_arm},
    {"brisko_sheets_session_open", brisko_sheets_session_open_arm},
    {"brisko_sheets_import_csv", brisko_sheets_import_csv_arm},
    {"brisko_sheets_export_csv", brisko_sheets_export_csv_arm},
    {"brisko_sheets_read_formula_cells", brisko_sheets_read_formula_cells_arm},
    {"brisko_sheets_ai_write_stop", brisko_sheets_ai_write_stop_arm},
    {"brisko_sheets_session_close", brisko_sheets_session_close_arm},
    {"brisko_sheets_session_update", brisko_sheets_session_update_arm},
    {"brisko_sheets_clipboard_parse", brisko_sheets_clipboard_parse_arm},
    {"brisko_sheets_clipboard_format", brisko_sheets_clipboard_format_arm},
});

// Posts to one of the long-work pools; once the dispatcher has gone the
// work runs on the calling thread.
LongRunner runner_on(const std::shared_ptr<CommandDispatcher::LongWork>& long_work,
                     boost::asio::thread_pool CommandDispatcher::LongWork::*pool) {
  return [long_work = std::weak_ptr(long_work), pool](std::function<void()> work) {
    if (auto held = long_work.lock()) {
      boost::asio::post((*held).*pool, std::move(work));
    } else {
      work();
    }
  };
}

const Arm* find_arm(std::string_view command) {
  for (const Arm& arm : kArms) {
    if (arm.name.size() == command.size() && arm.name == command) return &arm;
  }
  return nullptr;
}

}  // namespace

CommandDispatcher::CommandDispatcher(platform::Shell& shell)
    : shell_(shell),
      long_work_(std::make_shared<LongWork>()),
      run_long_(runner_on(long_work_, &LongWork::pool)),
      run_knowledge_(runner_on(long_work_, &LongWork::knowledge)) {}

CommandDispatcher::~CommandDispatcher() {
  long_work_->pool.join();
  long_work_->knowledge.join();
}

bool CommandDispatcher::serves(std::string_view command) {
  return find_arm(command) != nullptr || find_document_command(command) != nullptr ||
         find_knowledge_command(command) != nullptr || is_oauth_command(command);
}

std::vector<std::string_view> CommandDispatcher::served_commands() {
  std::vector<std::string_view> names = document_command_names();
  for (std::string_view name : oauth_command_names()) names.push_back(name);
  for (const Arm& arm : kArms) names.push_back(arm.name);
  for (std::string_view name : knowledge_command_names()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool CommandDispatcher::invoke(const std::string& command, nlohmann::json payload, CallContext context,
                               CommandResponder responder) {
  const Arm* arm = find_arm(command);
  if (arm == nullptr && is_oauth_command(command)) {
    Call call{shell_, command, payload, context, responder, run_long_, run_knowledge_};
    serve_oauth_command(call);
    return true;
  }
  if (arm == nullptr) {
    if (KnowledgeCommandArm knowledge_arm = find_knowledge_command(command)) {
      Call call{shell_, command, payload, context, responder, run_long_, run_knowledge_};
      knowledge_arm(call);
      return true;
    }
    DocumentCommandArm document_arm = find_document_command(command);
    if (document_arm == nullptr) return false;
    Call call{shell_, command, payload, context, responder, run_long_, run_knowledge_};
    document_arm(call);
    return true;
  }
  Call call{shell_, arm->name, payload, context, responder, run_long_, run_knowledge_};
  arm->body(call);
  return true;
}

}  // namespace ombrix::app
