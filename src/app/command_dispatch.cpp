/*
 * Serves front-end commands by name: invoke looks the name up in one sorted table and runs that
 * entry's handler on the calling thread. A handler takes its managed state, then its input, and
 * either answers at once or moves the responder into work for the long-work or knowledge pool.
 * Exports chain two such pieces with a save dialog between them, so a call may be answered long
 * after invoke has returned. Pieces on both pools are counted in one shared LongWork, and the
 * dispatcher's destructor waits on that count. The runners hold LongWork only weakly, so work
 * handed over after the dispatcher has gone runs in place.
 */
#include "app/command_dispatch.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/json_writer.h"

#include "app/ai_connection_switch.h"
#include "app/app_messages.h"
#include "app/command_table.h"
#include "app/desktop.h"
#include "app/domain_database.h"
#include "app/document_commands.h"
#include "app/knowledge_commands.h"
#include "app/oauth_commands.h"
#include "app/settings_row.h"
#include "wire_records/access_inputs.h"
#include "wire_records/command_args.h"
#include "app/runtime_owner.h"
#include "app/settings_summary.h"
#include "app/tunnel_setup.h"
#include "app/update_setup.h"
#include "diagnostics/diagnostics_export.h"
#include "diagnostics/runtime_log_commands.h"
#include "diagnostics/system_info.h"
#include "wire_records/log_inputs.h"
#include "wire_records/log_records.h"
#include "client_tokens/token_manager.h"
#include "app/workbook_commands.h"
#include "spreadsheet_host/edit_application.h"
#include "spreadsheet_host/export_csv.h"
#include "spreadsheet_host/formula_cells.h"
#include "spreadsheet_host/immediate_commands.h"
#include "spreadsheet_host/import_csv.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/xlsx_open.h"

namespace ombrix::app {

// The command pool is small and every command shares it, so work that can
// take long (reading up to six log files, writing an export) runs on a pool
// of its own, and an export's save dialog is awaited through its answer
// callback, holding no thread at all while the user decides.
// Knowledge commands wait on dialogs, file copies and whole index rebuilds;
// they get threads of their own so log reads never queue behind them.
struct CommandDispatcher::LongWork {
  // Both executors sit beside one mutex and one count, so a single wait covers pieces posted to
  // either pool.
  explicit LongWork(CommandPools& pools) : pool(pools.long_work()), knowledge(pools.knowledge()) {}

  // Waits until every piece of work posted has ended. The dispatcher's last
  // owner can be a capture of a piece of work (a call's answer holding its
  // connection), dropped on that work's own thread once its body has run:
  // that piece is over and is not waited for, or the thread waits on itself.
  void wait_for_all() {
    std::unique_lock lock(mutex);
    // The piece dropping the last owner is still counted while it does so, hence the allowance of
    // one. With two pieces running, a destructor on an unrelated thread waits for the count to
    // reach 0, while one on a piece's own thread waits only for 1.
    const std::size_t own = running_here == this ? 1 : 0;
    ended.wait(lock, [&] { return running == own; });
  }

  const boost::asio::any_io_executor pool;
  const boost::asio::any_io_executor knowledge;
  std::mutex mutex;  // guards running
  // Notified as each piece ends, whichever pool it ran on; the waiter checks the count again every
  // time.
  std::condition_variable ended;
  std::size_t running = 0;  // posted and not yet ended
  // The long work whose piece this thread runs, if any.
  static thread_local const LongWork* running_here;
};

// Null on a thread that is running no piece. Comparing it with this, rather than testing for null,
// keeps a piece of one dispatcher from being discounted in another's wait.
thread_local const CommandDispatcher::LongWork* CommandDispatcher::LongWork::running_here = nullptr;

namespace {

using platform::CallContext;
using platform::CommandResponder;
using platform::Shell;

using Call = CommandCall;

// The responder is moved out of the call, so an arm must not answer after this. The call itself
// refers to locals of invoke, so body has to capture by value whatever it needs later.
void run_long(Call& call, std::function<void(CommandResponder&)> body) {
  answer_later(call, call.run_long, std::move(body));
}

using FinishExport =
    std::function<Result<LogExportResult, ErrorEnvelope>(const std::optional<std::filesystem::path>&)>;

// Shows the save dialog and returns at once; its answer finishes the export
// on the long-work pool.
void await_save_dialog(const std::shared_ptr<platform::DialogService>& dialogs, platform::SaveFileDialog dialog,
                       LongRunner run_long, CommandResponder& responder, FinishExport finish) {
  // The answer arrives after this function has returned, so the responder moves to shared storage
  // that the callback and the piece it posts can both hold.
  auto shared = std::make_shared<CommandResponder>(std::move(responder));
  // The callback owns copies of everything it uses, the runner included. If the user answers after
  // the dispatcher has gone, that runner still works and finishes the export in place.
  dialogs->save_file(std::move(dialog), [run_long = std::move(run_long), shared, finish = std::move(finish)](
                                            std::optional<std::filesystem::path> chosen) {
    // The callback only hands the choice on, so the file is not written on the thread that
    // delivers the dialog's answer while the dispatcher lives. An empty choice is passed to finish
    // as well, which decides what the call is answered with.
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
    // This error is sent as a bare JSON value, not through command_rejection as the envelope
    // errors of the other arms are.
    call.responder.reject(nlohmann::json(requested.error()));
  }
}

// Yields an object with the single member state. Its signature matches the plain function pointer
// that answer takes, so both onboarding commands share it.
std::string write_onboarding_result(const OnboardingState& state) {
  JsonWriter writer;
  writer.begin_object().member("state", wire_text(state)).end_object();
  return writer.take();
}

void onboarding_get_state_arm(Call& call) {
  if (auto owner = take_state<RuntimeOwner>(call, "state")) {
    answer(call.responder, onboarding_get_state(recorded_domain_database(*owner)), write_onboarding_result);
  }
}

void onboarding_set_state_arm(Call& call) {
  // The state is taken before the input, so a call lacking both is rejected for the state.
  // take_state and take_input have already rejected the call when they come back empty; answering
  // again here would answer it twice.
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<SetOnboardingStateInput>(call);
  if (!input) return;
  answer(call.responder, onboarding_set_state(recorded_domain_database(*owner), input->state), write_onboarding_result);
}

// Shared by the enable and disable commands, with enable_command saying which of them was called.
// The input carries its own enabled flag, so the two can disagree, as when the enable command
// arrives with enabled set to false.
void ai_connection_arm(Call& call, bool enable_command) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  auto input = take_input<AiConnectionUpdateInput>(call);
  if (!input) return;
  // Checked before the owner is touched, so a mismatch is rejected with the connection left as it
  // was.
  if (auto mismatch = check_ai_connection_command(enable_command, input->enabled)) {
    call.responder.reject(command_rejection(*mismatch));
    return;
  }
  // On success the value is passed to resolve as it stands, with no record writer in between.
  auto switched = owner->set_ai_connection_enabled(input->enabled);
  if (switched) {
    call.responder.resolve(*switched);
  } else {
    call.responder.reject(command_rejection(switched.error()));
  }
}

// Gathers what a log read needs while still on the calling thread, so the posted piece carries the
// scope and does not have to capture the owner.
diagnostics::RuntimeLogScope runtime_log_scope(const RuntimeOwner& owner) {
  return {owner.current_state(), owner.runtime_log_dir()};
}

void runtime_log_list_arm(Call& call) {
  auto owner = take_state<RuntimeOwner>(call, "state");
  if (!owner) return;
  // There are two layers of optional here. An empty outer one means the call is already rejected;
  // an empty inner one means the input was left out or null, and value_or below turns that into a
  // default query.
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
  // Shared because it is used twice, by the preparation and by the finishing step after the
  // dialog, which run as separate pieces; the first piece's captures may be gone by the second.
  auto env = std::make_shared<diagnostics::RuntimeLogExportEnv>();
  env->writer = installed_runtime_log_writer();
  // The capture list is evaluated now, while call is still valid. The dialogs and the runner are
  // copied in because the piece needs them after invoke has returned and its context is gone.
  run_long(call, [scope = runtime_log_scope(*owner), input = std::move(*input), env, dialogs = call_dialogs(call.context),
                  run_long = call.run_long](CommandResponder& responder) {
    auto prepared = diagnostics::prepare_runtime_log_export(scope, input, *env);
    // A failed preparation is answered here, before any dialog is shown. The error is wrapped in a
    // LogExportResult result because prepared holds a different value type.
    if (!prepared) return answer(responder, Result<LogExportResult, ErrorEnvelope>(make_err(prepared.error())),
                                 result_json_text<LogExportResult>);
    // The content is fixed before the dialog opens, so time the user spends choosing a path does
    // not change what is written. Sharing it also spares copying it along with each copy of the
    // finishing callback.
    auto content = std::make_shared<const diagnostics::ExportContent>(std::move(prepared->content));
    // The responder is moved away in this call, so nothing may follow it in this body that
    // answers.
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
  // The store is captured by value and the piece works through that copy, so the owner itself need
  // not be captured.
  run_long(call, [store = owner->diagnostics_store(), input = std::move(*input), dialogs = call_dialogs(call.context),
                  run_long = call.run_long](CommandResponder& responder) {
    // Turns each stored row into the record form that the event classifier takes, so the export
    // code can classify rows through a plain callback.
    const diagnostics::EventKindClassifier classify = [](const diagnostics::StoredDiagnosticRow& row) {
      return classify_log_event_kind(to_stored_diagnostic_record(row));
    };
    auto prepared = diagnostics::prepare_log_export(store.get(), input, classify);
    if (!prepared) return answer(responder, Result<LogExportResult, ErrorEnvelope>(make_err(prepared.error())),
                                 result_json_text<LogExportResult>);
    auto content = std::make_shared<const diagnostics::ExportContent>(std::move(prepared->content));
    // Same hand-over as in the runtime log export, but the finishing step needs only the content,
    // so no environment is shared with it.
    await_save_dialog(dialogs, std::move(prepared->dialog), run_long, responder,
                      [content](const std::optional<std::filesystem::path>& chosen) {
                        return diagnostics::finish_log_export(chosen, *content);
                      });
  });
}

void collect_system_info_arm(Call& call) {
  auto data_folder = call.shell.app_data_dir();
  // A data folder that cannot be found does not fail the command; the information is collected
  // without one and the call still resolves.
  const auto info =
      diagnostics::collect_system_info(data_folder ? std::optional(*data_folder) : std::nullopt);
  call.responder.resolve(diagnostics::write_system_info(info));
}

void ai_connection_enable_arm(Call& call) { ai_connection_arm(call, true); }
void ai_connection_disable_arm(Call& call) { ai_connection_arm(call, false); }

using client_tokens::TokenManager;
using Tokens = Managed<TokenManager, "state">;
using Host = Managed<spreadsheet_host::SheetsHost, "host">;
using Sessions = Managed<spreadsheet_host::EngineSessions, "host">;
using Saves = Managed<spreadsheet_host::SaveService, "host">;
using Journal = Managed<spreadsheet_host::EditOperationJournal, "host">;
using Confirmations = Managed<ConfirmationStore, "confirmations">;

// A free function, so that the table can name it as a template argument. Such bodies take their
// parameters in the order of the row's managed types, with the input, if there is one, last.
Result<ClientTokenListResult, ErrorEnvelope> list_tokens(TokenManager& tokens) { return tokens.list_tokens(); }

Result<ClientTokenRevokeResult, ErrorEnvelope> revoke_token(TokenManager& tokens,
                                                            const RevokeClientTokenInput& input) {
  return tokens.revoke_token(input);
}

// The plain token leaves only in this answer; the record's copy is wiped once
// written. The tunnel's address comes along only when the remote-access
// secret verifies and the tunnel is ready.
void answer_issued_token(Call& call, Result<ClientTokenIssueResult, ErrorEnvelope> issued) {
  // A failed issue is rejected before the tunnel is asked for its address.
  if (!issued) {
    call.responder.reject(command_rejection(issued.error()));
    return;
  }
  // Has to be set before the record is written, or the answer's text would go out without the
  // address.
  issued->tunnel_url = verified_tunnel_url(call.shell);
  std::string text = result_json_text(*issued);
  // Comes after the text is made, since that is built from this field; wiping first would send the
  // client an emptied token. The copy in text is the one that is sent.
  wipe_string(issued->plaintext_token);
  call.responder.resolve(std::move(text));
}

// Creating and rotating differ only in input type and TokenManager method, so both are template
// arguments and the two commands share the one path that wipes the token.
template <typename Input, auto Issue>
void client_token_issue_arm(Call& call) {
  auto tokens = take_state<TokenManager>(call, "state");
  if (!tokens) return;
  auto input = take_input<Input>(call);
  if (!input) return;
  answer_issued_token(call, ((*tokens).*Issue)(*input));
}

// The workbook commands run on the calling thread: the host's calls are
// short registry statements, bounded by its lock and the 5 s lease limit.
// The create is the exception: the engine exports and proves the first
// file, and writing it can take a while on a slow disk.
Result<WorkbookResult, ErrorEnvelope> create_workbook(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                      const WorkbookCreateInput& input) {
  // Supplies the real clock and the system's random source, which workbook_create takes as
  // parameters.
  return workbook_create(host, sessions, system_clock(), os_random_source(), input);
}

// A deleted workbook's viewer sessions end with it.
Result<WorkbookDeleteResult, ErrorEnvelope> delete_workbook(spreadsheet_host::SheetsHost& host, ConfirmationStore& confirmations,
                                                            platform::Shell& shell, const WorkbookDeleteInput& input) {
  auto deleted = workbook_delete(host, confirmations, input);
  if (deleted) {
    // Runs only after a successful delete, so a refused one leaves the viewers connected. A
    // missing owner is passed over, because the workbook is already deleted and the call must
    // still report that.
    if (auto owner = shell.try_state<RuntimeOwner>()) owner->close_viewer_sessions_for_workbook(input.workbook_id);
  }
  return deleted;
}

// The session commands below wait for the engine up to their method's
// limit, some for the user in a file dialog too, so they are answered from
// the long-work pool.
std::optional<std::filesystem::path> first_picked(platform::DialogService& dialogs,
                                                  platform::OpenFileDialog dialog) {
  // Blocks the thread until the user answers, so it may be used only from commands answered later.
  // No pick gives nullopt, and of several paths only the first is used.
  auto picked = platform::open_file_and_wait(dialogs, std::move(dialog));
  if (picked.empty()) return std::nullopt;
  return picked.front();
}

Result<SheetsSessionOpenResult, ErrorEnvelope> open_session(spreadsheet_host::SheetsHost& host,
                                                            spreadsheet_host::EngineSessions& sessions,
                                                            spreadsheet_host::SaveService& saves,
                                                            platform::DialogService& dialogs,
                                                            const BriskoSheetsSessionOpenInput& input) {
  // The picker is passed as a callback, so the dialog appears only if the opening code calls it.
  // It refers to dialogs by reference and is meant for use during this call.
  return spreadsheet_host::brisko_sheets_session_open({host, sessions, saves.bindings()}, input, [&dialogs] {
    return first_picked(dialogs, {user_message(AppMessageKey::open_xlsx_workbook_title), {{user_message(AppMessageKey::xlsx_workbook_filter), {"xlsx"}}}, false, false});
  });
}

Result<CsvImportResult, ErrorEnvelope> import_csv(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                  platform::DialogService& dialogs,
                                                  const BriskoSheetsImportCsvInput& input) {
  return spreadsheet_host::brisko_sheets_import_csv(host, sessions, input, [&dialogs] {
    return first_picked(dialogs, {user_message(AppMessageKey::open_csv_title), {{"CSV", {"csv"}}}, false, false});
  });
}

// Reads through the source session the save service keeps per workbook.
Result<FormulaCellsResult, ErrorEnvelope> read_formula_cells(spreadsheet_host::SheetsHost& host,
                                                             spreadsheet_host::EngineSessions& sessions,
                                                             spreadsheet_host::SaveService& saves,
                                                             const BriskoSheetsFormulaCellsInput& input) {
  return spreadsheet_host::brisko_sheets_read_formula_cells(host, sessions, saves.bindings(), input);
}

Result<CsvExportResult, ErrorEnvelope> export_csv(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                  platform::DialogService& dialogs,
                                                  const BriskoSheetsExportCsvInput& input) {
  // The export code supplies the suggested name, which is copied into a string of its own because
  // the dialog request outlasts the view.
  return spreadsheet_host::brisko_sheets_export_csv(host, sessions, input, [&dialogs](std::string_view file_name) {
    return platform::save_file_and_wait(dialogs, {user_message(AppMessageKey::export_csv_title), {{"CSV", {"csv"}}}, std::string(file_name)});
  });
}

Result<EditsApplyResult, ErrorEnvelope> apply_edits(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                    spreadsheet_host::EditOperationJournal& journal, platform::Shell& shell,
                                                    const BriskoSheetsEditsApplyInput& input) {
  // The emitter holds the shell by reference; this is how the edit code can send events to the
  // front end without knowing the shell.
  const spreadsheet_host::EditApplication app{host, sessions, journal, [&shell](std::string_view event, std::string_view payload) {
                                      shell.emit(event, payload);
                                    }};
  return spreadsheet_host::apply_workbook_edits(app, input);
}

// The save asks its caller where to write and whether to go on, waiting on
// the long-work pool for the answer like the document commands.
spreadsheet_host::SaveDialogs save_dialogs_of(platform::DialogService& dialogs) {
  // Both callbacks keep a reference to dialogs, so the returned value must not outlive it. The
  // callers below build it as an argument of the save call itself.
  return {[&dialogs](std::string_view title, std::string_view file_name) {
            return platform::save_file_and_wait(
                dialogs, {std::string(title), {{user_message(AppMessageKey::xlsx_workbook_filter), {"xlsx"}}}, std::string(file_name)});
          },
          [&dialogs](std::string_view title, std::string_view message) {
            // Only an explicit yes lets the save go on; every other answer counts as a refusal.
            return platform::confirm_and_wait(dialogs, {std::string(title), std::string(message)}) ==
                   platform::Confirmation::yes;
          }};
}

Result<SheetsSaveResult, ErrorEnvelope> save_workbook(spreadsheet_host::SaveService& saves, platform::DialogService& dialogs,
                                                      const BriskoSheetsSaveInput& input) {
  // Validation comes first, so a malformed request is rejected before the user is asked anything.
  if (auto checked = spreadsheet_host::validate_save_request(input); !checked) return make_err(std::move(checked).error());
  return saves.run_save_request(input, spreadsheet_host::SaveMode::Save, save_dialogs_of(dialogs));
}

Result<SheetsSaveAsResult, ErrorEnvelope> save_workbook_as(spreadsheet_host::SaveService& saves,
                                                           platform::DialogService& dialogs,
                                                           const BriskoSheetsSaveInput& input) {
  if (auto checked = spreadsheet_host::validate_save_request(input); !checked) return make_err(std::move(checked).error());
  // Goes through the same pipeline as a plain save and differs in the mode, and in the result
  // being converted to its own record at the end.
  auto saved = saves.run_save_request(input, spreadsheet_host::SaveMode::SaveAs, save_dialogs_of(dialogs));
  if (!saved) return make_err(std::move(saved).error());
  return spreadsheet_host::to_save_as_result(std::move(saved).value());
}

void app_update_status_arm(Call& call) { serve_app_update_status(call.shell, call.command, call.responder); }
void app_update_check_arm(Call& call) { serve_app_update_check(call.shell, call.command, call.responder); }
void app_update_install_arm(Call& call) {
  serve_app_update_install(call.shell, call.command, call.payload, call.responder);
}

// Remote access: the bodies live with the tunnel's set-up.
void tunnel_arm(Call& call) { serve_tunnel_command(call.shell, call.command, call.payload, call.responder); }

// The dispatcher's own rows; the parts with arms of their own add theirs
// in command_table().
constexpr auto kDispatcherCommands = std::to_array<CommandEntry>({
    command_without_input("runtime_status", runtime_status_arm),
    command_without_input("runtime_pause", runtime_pause_arm),
    command_without_input("runtime_resume", runtime_resume_arm),
    command_without_input("settings_read", settings_read_arm),
    command_without_input("log_list", log_list_arm),
    command_entry<LogExportInput>("log_export", log_export_arm),
    command_entry<MaybeInput<RuntimeLogQueryInputDto>>("runtime_log_list", runtime_log_list_arm),
    command_entry<RuntimeLogExportInput>("runtime_log_export", runtime_log_export_arm),
    command_without_input("collect_system_info", collect_system_info_arm),
    command_without_input("desktop_request_exit", desktop_request_exit_arm),
    command_without_input("onboarding_get_state", onboarding_get_state_arm),
    command_entry<SetOnboardingStateInput>("onboarding_set_state", onboarding_set_state_arm),
    command_entry<AiConnectionUpdateInput>("ai_connection_enable", ai_connection_enable_arm),
    command_entry<AiConnectionUpdateInput>("ai_connection_disable", ai_connection_disable_arm),
    answered_now<NoInput, list_tokens, Tokens>("client_token_list"),
    command_entry<CreateClientTokenInput>(
        "client_token_create", client_token_issue_arm<CreateClientTokenInput, &TokenManager::create_token>),
    command_entry<RotateClientTokenInput>(
        "client_token_rotate", client_token_issue_arm<RotateClientTokenInput, &TokenManager::rotate_token>),
    answered_now<RevokeClientTokenInput, revoke_token, Tokens>("client_token_revoke"),
    answered_now<NoInput, workbook_list, Host>("workbook_list"),
    answered_later<WorkbookCreateInput, create_workbook, Host, Sessions>("workbook_create"),
    answered_now<WorkbookOpenInput, workbook_open, Host>("workbook_open"),
    answered_now<WorkbookRenameInput, workbook_rename, Host>("workbook_rename"),
    answered_now<WorkbookDeleteInput, delete_workbook, Host, Confirmations, CallingShell>("workbook_delete"),
    answered_now<WorkbookDeletePrepareInput, workbook_delete_prepare, Host, Confirmations>("workbook_delete_prepare"),
    answered_now<BriskoSheetsAiWriteStopInput, brisko_sheets_ai_write_stop, Host>("brisko_sheets_ai_write_stop"),
    answered_later<BriskoSheetsRangeReadInput, spreadsheet_host::brisko_sheets_range_read, Host, Sessions>(
        "brisko_sheets_range_read"),
    answered_later<BriskoSheetsSessionCloseInput, spreadsheet_host::brisko_sheets_session_close, Host, Sessions>(
        "brisko_sheets_session_close"),
    answered_now<BriskoSheetsSessionUpdateInput, spreadsheet_host::brisko_sheets_session_update, Host>(
        "brisko_sheets_session_update"),
    answered_now<BriskoSheetsClipboardParseInput, spreadsheet_host::brisko_sheets_clipboard_parse>(
        "brisko_sheets_clipboard_parse"),
    answered_now<BriskoSheetsClipboardFormatInput, spreadsheet_host::brisko_sheets_clipboard_format>(
        "brisko_sheets_clipboard_format"),
    answered_later<BriskoSheetsSessionOpenInput, open_session, Host, Sessions, Saves, CallerDialogs>(
        "brisko_sheets_session_open"),
    answered_later<BriskoSheetsImportCsvInput, import_csv, Host, Sessions, CallerDialogs>("brisko_sheets_import_csv"),
    answered_later<BriskoSheetsFormulaCellsInput, read_formula_cells, Host, Sessions, Saves>(
        "brisko_sheets_read_formula_cells"),
    answered_later<BriskoSheetsExportCsvInput, export_csv, Host, Sessions, CallerDialogs>("brisko_sheets_export_csv"),
    answered_later<BriskoSheetsEditsApplyInput, apply_edits, Host, Sessions, Journal, CallingShell>(
        "brisko_sheets_edits_apply"),
    answered_later<BriskoSheetsSaveInput, save_workbook, Saves, CallerDialogs>("brisko_sheets_save"),
    answered_later<BriskoSheetsSaveInput, save_workbook_as, Saves, CallerDialogs>("brisko_sheets_save_as"),
    command_without_input("app_update_status", app_update_status_arm),
    command_without_input("app_update_check", app_update_check_arm),
    command_entry<AppUpdateInstallEnvelope>("app_update_install", app_update_install_arm),
    command_entry<TunnelEnableInput>("tunnel_enable", tunnel_arm),
    command_without_input("tunnel_status", tunnel_arm),
    command_without_input("tunnel_disable", tunnel_arm),
    command_without_input("tunnel_named_clear", tunnel_arm),
    command_entry<TunnelNamedConfigureInput>("tunnel_named_configure", tunnel_arm),
});

// Posts to one of the long-work pools; once the dispatcher has gone the
// work runs on the calling thread.
LongRunner runner_on(const std::shared_ptr<CommandDispatcher::LongWork>& long_work,
                     const boost::asio::any_io_executor CommandDispatcher::LongWork::*pool) {
  // A strong pointer here would let a runner copied into an open dialog's callback keep LongWork
  // alive after its dispatcher; the weak one lets the lock below tell whether it still exists.
  return [long_work = std::weak_ptr(long_work), pool](std::function<void()> work) {
    auto held = long_work.lock();
    if (!held) {
      work();
      return;
    }
    {
      std::lock_guard lock(held->mutex);
      // Counted before posting. Counted inside the piece instead, work still queued would be
      // invisible to a destructor that starts waiting, and it would return too early.
      ++held->running;
    }
    // Bound before held is moved into the piece. The reference stays good because the moved
    // pointer keeps the same LongWork alive.
    const boost::asio::any_io_executor& executor = (*held).*pool;
    boost::asio::post(executor, [held = std::move(held), work = std::move(work)]() mutable {
      // Marks this thread as running a piece of this LongWork and remembers the earlier value, so
      // a piece run inside another restores the outer mark when it ends.
      const auto* outer = std::exchange(CommandDispatcher::LongWork::running_here, held.get());
      work();
      // Dropping the captures may destroy the dispatcher, whose wait then runs on this thread. The
      // mark must therefore still be set, and the mutex must not be held yet, or the wait would
      // lock it a second time.
      work = nullptr;  // its captures go before the dispatcher may
      CommandDispatcher::LongWork::running_here = outer;
      std::lock_guard lock(held->mutex);
      // The count falls only once the captures are gone, so a waiter that sees it reach its target
      // knows that this piece holds nothing more of the dispatcher's.
      --held->running;
      held->ended.notify_all();
    });
  };
}

const CommandEntry* find_command(std::string_view name) {
  const auto table = command_table();
  // The binary search relies on the table being sorted by name. It stops at the first name not
  // less than the key, so a key such as log_lis can land on a longer name, and the equality test
  // below turns that into null.
  const auto found = std::lower_bound(table.begin(), table.end(), name,
                                      [](const CommandEntry& entry, std::string_view key) { return entry.name < key; });
  return found != table.end() && found->name == name ? &*found : nullptr;
}

}  // namespace

// The runners are built from long_work_, which works because it is declared ahead of them in the
// class; members are initialised in declaration order, whatever the order written here.
CommandDispatcher::CommandDispatcher(platform::Shell& shell, CommandPools& pools)
    : shell_(shell),
      long_work_(std::make_shared<LongWork>(pools)),
      run_long_(runner_on(long_work_, &LongWork::pool)),
      run_knowledge_(runner_on(long_work_, &LongWork::knowledge)) {}

// The members are still alive during the wait, so a dialog answered meanwhile can post its
// finishing piece, and that is counted and waited for too.
CommandDispatcher::~CommandDispatcher() { long_work_->wait_for_all(); }

std::span<const CommandEntry> command_table() {
  // Built on first use, once even when several threads arrive together, and unchanged afterwards.
  // The entry pointers that find_command returns therefore stay valid.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> rows(kDispatcherCommands.begin(), kDispatcherCommands.end());
    for (std::span<const CommandEntry> part :
         {document_command_entries(), knowledge_command_entries(), oauth_command_entries()}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    // Sorted after all parts are joined, since find_command needs one order over the whole. Names
    // must be unique: std::sort gives equal names no fixed order, so either of two rows could end
    // up serving the command.
    std::sort(rows.begin(), rows.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    return rows;
  }();
  return table;
}

bool CommandDispatcher::serves(std::string_view command) { return find_command(command) != nullptr; }

std::vector<std::string_view> CommandDispatcher::served_commands() {
  std::vector<std::string_view> names;
  for (const CommandEntry& entry : command_table()) names.push_back(entry.name);
  return names;
}

bool CommandDispatcher::invoke(const std::string& command, nlohmann::json payload, CallContext context,
                               CommandResponder responder) {
  const CommandEntry* entry = find_command(command);
  // No handler has run and the call is not answered here; false tells the caller that the name is
  // not served.
  if (entry == nullptr) return false;
  // The call refers to this function's own parameters, which end when it returns. The command name
  // is taken from the table entry, which stays for the life of the program, not from the argument.
  CommandCall call{shell_, entry->name, payload, context, responder, run_long_, run_knowledge_};
  entry->handler(call);
  // Means that a handler took the call, not that it succeeded or has been answered yet.
  return true;
}

}  // namespace ombrix::app
