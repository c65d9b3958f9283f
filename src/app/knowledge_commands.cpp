/*
 * Binds the knowledge command names to functions over the knowledge service, by way of one
 * compile-time table and three arm templates. An arm takes the runtime owner, then the input if
 * the command has one, then the service, and stops at the first that is missing. The reading and
 * input arms answer with the Result their body returns, while the long arm gives the responder
 * away and its body answers through it later. The dialog classes at the end serve the long bodies:
 * the service calls them back when it needs files, a folder or a yes, and the worker thread waits
 * there for the user.
 */
#include "app/knowledge_commands.h"

#include "app/app_messages.h"
#include "app/command_table.h"
#include "knowledge/knowledge_messages.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/result_writing.h"

namespace ombrix::app {

using knowledge::KnowledgeService;
using knowledge::RemovalAnswer;
using platform::CommandResponder;

namespace {

// Fixed for this command: search_body reads only the query from the input, so a caller cannot ask
// for more.
constexpr std::size_t kCommandSearchLimit = 10;
using ServicePtr = std::shared_ptr<KnowledgeService>;

// Takes the owner, then the input (when the command has one), then the
// service; answers the call and returns nothing when one is missing.
ServicePtr take_service(RuntimeOwner& owner, CommandResponder& responder) {
  // The caller gets a shared pointer of its own, so the service stays alive for the whole command
  // even if the owner's field changes meanwhile.
  auto service = knowledge_service_of(owner);
  if (!service) {
    responder.reject(command_rejection(service.error()));
    return nullptr;
  }
  return std::move(service).value();
}

// A command without input answered on the calling thread.
template <auto Body>
void reading_arm(CommandCall& call) {
  auto owner = take_state<RuntimeOwner>(call, "owner");
  if (!owner) return;
  // The body is a template argument rather than a captured value, so each instantiation is a plain
  // function whose address can stand in the constexpr table.
  if (ServicePtr service = take_service(*owner, call.responder)) answer(call.responder, Body(*service));
}

// A command with an input record answered on the calling thread.
template <typename Input, auto Body>
void input_arm(CommandCall& call) {
  auto owner = take_state<RuntimeOwner>(call, "owner");
  if (!owner) return;
  // The input is read before the service is looked up, so a malformed input is refused as such
  // even while there is no service.
  auto input = take_input<Input>(call);
  if (!input) return;
  if (ServicePtr service = take_service(*owner, call.responder)) answer(call.responder, Body(*service, *input));
}

// A command run off the calling thread; `Body` gets the service, the input
// (or nothing) and the caller's dialogs.
template <typename Input, auto Body>
void long_arm(CommandCall& call) {
  auto owner = take_state<RuntimeOwner>(call, "owner");
  if (!owner) return;
  // Filled by exactly one of the two branches below. A command without input gets an empty
  // NoInput, so every long body can be called with the same four arguments.
  std::optional<Input> input;
  if constexpr (!std::is_same_v<Input, NoInput>) {
    input = take_input<Input>(call);
    if (!input) return;
  } else {
    input.emplace();
  }
  // Looked up before the work is queued: a service that is not ready is answered at once, and the
  // queued work holds its own reference to the one found here.
  ServicePtr service = take_service(*owner, call.responder);
  if (!service) return;
  // From here on call.responder is moved from, so every early refusal has to stand above this
  // line. The pointer also matters inside the closure: the lambda is not mutable, so a responder
  // captured by value would be const there, while *shared can still be answered through.
  auto shared = std::make_shared<CommandResponder>(std::move(call.responder));
  // The closure owns all it uses and captures nothing of `call` by reference, because it may run
  // after this function has returned. The dialogs are taken from the context here, on the calling
  // thread, not when the work starts.
  call.run_knowledge([shared, service, input = std::move(*input), dialogs = call_dialogs(call.context)] {
    Body(*service, input, *dialogs, *shared);
  });
}

template <auto Body>
constexpr CommandEntry reading(std::string_view name) {
  return command_without_input(name, &reading_arm<Body>);
}

template <typename Input, auto Body>
constexpr CommandEntry with_input(std::string_view name) {
  return command_entry<Input>(name, &input_arm<Input, Body>);
}

// Also used with NoInput, which long_arm handles itself; `reading` is the only wrapper that goes
// through command_without_input.
template <typename Input, auto Body>
constexpr CommandEntry long_running(std::string_view name) {
  return command_entry<Input>(name, &long_arm<Input, Body>);
}

// --- Bodies ---

Result<KnowledgeStatusResult, ErrorEnvelope> status_body(KnowledgeService& service) { return service.status(); }

Result<KnowledgeDocumentListResult, ErrorEnvelope> list_body(KnowledgeService& service) {
  return service.list_documents();
}

Result<KnowledgeProvidersResult, ErrorEnvelope> providers_body(KnowledgeService& service) {
  return service.provider_statuses();
}

Result<KnowledgeProvidersResult, ErrorEnvelope> save_body(KnowledgeService& service,
                                                          const KnowledgeProviderSaveInput& input) {
  return service.save_provider(input);
}

Result<KnowledgeProvidersResult, ErrorEnvelope> consent_body(KnowledgeService& service,
                                                             const KnowledgeConsentInput& input) {
  return service.record_consent(input.capability, input.confirmed);
}

Result<KnowledgeModelDownloadResult, ErrorEnvelope> download_body(KnowledgeService& service,
                                                                  const KnowledgeModelPreparationInput& input) {
  // Error and success are repacked by hand because the service's value is not yet the record the
  // arm answers with: the error moves over unchanged, the value is wrapped.
  auto started = service.download_model(input.capability);
  if (!started) return make_err(std::move(started).error());
  return KnowledgeModelDownloadResult{std::move(started).value()};
}

Result<KnowledgeModelCancelResult, ErrorEnvelope> cancel_body(KnowledgeService& service,
                                                              const KnowledgeModelPreparationInput& input) {
  auto cancelled = service.cancel_model(input.capability);
  if (!cancelled) return make_err(std::move(cancelled).error());
  return KnowledgeModelCancelResult{*cancelled};
}

void search_body(KnowledgeService& service, const KnowledgeSearchInput& input, platform::DialogService&,
                 CommandResponder& responder) {
  // A long body returns nothing, so both outcomes must reach the responder here; a path that left
  // without answering would leave the call open.
  auto outcome = service.search(input.query, kCommandSearchLimit);
  if (!outcome) {
    responder.reject(command_rejection(outcome.error()));
    return;
  }
  responder.resolve(result_json_text(knowledge::to_search_result(*outcome)));
}

void add_files_body(KnowledgeService& service, const NoInput&, platform::DialogService& dialogs,
                    CommandResponder& responder) {
  // The picker is a local that the service sees only by reference, so add_files must be finished
  // with it when it returns. The same holds for the confirmer and the folder picker below.
  DialogFilePicker picker(dialogs);
  answer(responder, service.add_files(picker));
}

void remove_body(KnowledgeService& service, const KnowledgeDocIdInput& input, platform::DialogService& dialogs,
                 CommandResponder& responder) {
  DialogRemovalConfirmer confirmer(dialogs);
  answer(responder, service.remove_document(input.doc_id, confirmer));
}

void reindex_body(KnowledgeService& service, const KnowledgeDocIdInput& input, platform::DialogService&,
                  CommandResponder& responder) {
  answer_done(responder, service.reindex_document(input.doc_id));
}

void rebuild_body(KnowledgeService& service, const NoInput&, platform::DialogService&,
                  CommandResponder& responder) {
  answer(responder, service.rebuild_index());
}

void model_import_body(KnowledgeService& service, const KnowledgeModelPreparationInput& input,
                       platform::DialogService& dialogs, CommandResponder& responder) {
  DialogModelFolderPicker picker(dialogs);
  answer(responder, service.import_model(input.capability, picker));
}

void provider_test_body(KnowledgeService& service, const KnowledgeProviderTestInput& input, platform::DialogService&,
                        CommandResponder& responder) {
  answer(responder, service.test_provider(input));
}

// The wrapper decides the thread: a body that waits for a dialog or the engine belongs under
// long_running, or it would hold up the calling thread. For example, "knowledge_search" selects
// long_arm with KnowledgeSearchInput, which queues search_body, which searches with a limit of 10.
constexpr CommandEntry kKnowledgeCommands[] = {
    reading<status_body>("knowledge_status"),
    reading<list_body>("knowledge_list_documents"),
    reading<providers_body>("knowledge_providers_get"),
    with_input<KnowledgeProviderSaveInput, save_body>("knowledge_provider_save"),
    with_input<KnowledgeConsentInput, consent_body>("knowledge_provider_consent"),
    with_input<KnowledgeModelPreparationInput, download_body>("knowledge_model_download"),
    with_input<KnowledgeModelPreparationInput, cancel_body>("knowledge_model_cancel"),
    long_running<KnowledgeSearchInput, search_body>("knowledge_search"),
    long_running<NoInput, add_files_body>("knowledge_add_files"),
    long_running<KnowledgeDocIdInput, remove_body>("knowledge_document_remove"),
    long_running<KnowledgeDocIdInput, reindex_body>("knowledge_document_reindex"),
    long_running<NoInput, rebuild_body>("knowledge_rebuild_index"),
    long_running<KnowledgeModelPreparationInput, model_import_body>("knowledge_model_import"),
    long_running<KnowledgeProviderTestInput, provider_test_body>("knowledge_provider_test"),
};

}  // namespace

Result<std::shared_ptr<KnowledgeService>, ErrorEnvelope> knowledge_service_of(RuntimeOwner& owner) {
  // The pointer is copied inside with_fields and tested afterwards, so the test and the later use
  // concern the same object.
  ServicePtr service = owner.with_fields([](RuntimeOwner::Fields& fields) { return fields.knowledge_service; });
  if (!service) {
    return make_err(ErrorEnvelope::make(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_not_ready),
                                        user_message(KnowledgeMessageKey::wait_for_knowledge_engine)));
  }
  return service;
}

knowledge::ServiceResult<std::optional<std::vector<std::filesystem::path>>> DialogFilePicker::pick_files() {
  platform::PickedPaths picked = platform::open_file_and_wait(
      dialogs_, {user_message(AppMessageKey::add_files_title), {{"资料", {"pdf", "docx", "md", "txt", "csv", "xlsx", "pptx", "epub"}}}, true, false});
  // No paths means the user chose nothing, which is a success holding an empty optional, not an
  // error. The service therefore never receives an engaged optional with an empty list.
  if (picked.empty()) return std::optional<std::vector<std::filesystem::path>>();
  return std::optional<std::vector<std::filesystem::path>>(std::move(picked));
}

knowledge::ServiceResult<RemovalAnswer> DialogRemovalConfirmer::confirm_removal(const std::string& display_name) {
  const platform::Confirmation answer = platform::confirm_and_wait(
      dialogs_, {user_message_with(AppMessageKey::remove_named_file_question, {display_name}), user_message(AppMessageKey::remove_file_and_index_warning)});
  // Only an explicit yes confirms; every other answer of the dialog layer counts as cancelled, so
  // a removal cannot go ahead by default.
  return answer == platform::Confirmation::yes ? RemovalAnswer::Confirmed : RemovalAnswer::Cancelled;
}

knowledge::ServiceResult<std::optional<std::filesystem::path>> DialogModelFolderPicker::pick_folder() {
  platform::PickedPaths picked =
      platform::open_file_and_wait(dialogs_, {user_message(AppMessageKey::choose_folder_holding_model_files), {}, false, true});
  // This test must come before front(), which is undefined on an empty list. One folder is wanted,
  // so further entries would be ignored.
  if (picked.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(picked.front());
}

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> knowledge_command_entries() { return kKnowledgeCommands; }

}  // namespace ombrix::app
