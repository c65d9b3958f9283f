/*
 * Serves the OAuth commands from a constant table whose rows bind a name to a handler built for
 * one body, input type and state key. A handler takes the service from the runtime owner, then the
 * input where the command has one, then runs the body and answers through the call's responder;
 * when either step yields nothing it returns without running the body. Bodies get a raw service
 * pointer that may be null.
 */
#include "app/oauth_commands.h"

#include <functional>

#include "app/runtime_owner.h"
#include "oauth/client_commands.h"
#include "oauth/oauth_service.h"

namespace ombrix::app {
namespace {

using platform::CommandResponder;
using platform::Shell;

using Call = CommandCall;

// The authorisation server of the running runtime, or null before the
// runtime start built it (the bodies answer "not ready" then). Nothing when
// the runtime owner itself is not managed: the call is rejected.
std::optional<std::shared_ptr<oauth::OAuthService>> take_service(Call& call, std::string_view key) {
  auto owner = call.shell.try_state<RuntimeOwner>();
  if (!owner) {
    call.responder.reject(nlohmann::json(unmanaged_state_text(key, call.command)));
    return std::nullopt;
  }
  // The pointer is copied out of the owner's fields, so a synchronous body keeps its service even
  // if release_engine_sessions clears the field meanwhile. A null pointer still fills the
  // optional: callers that test the optional go on to the body with it.
  return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.oauth_service; });
}

template <auto Body>
void service_only(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (service) answer(call.responder, Body(service->get()));
}

template <typename Input, auto Body>
void with_input(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = take_input<Input>(call);
  if (input) answer(call.responder, Body(service->get(), *input));
}

// A metadata fetch can take up to 5 s: the answer comes from a thread the
// service owns (and joins before it goes away), holding no thread of the
// command pool.
template <typename Input, auto Body>
void fetching(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = take_input<Input>(call);
  if (!input) return;
  // The body may run after this handler and its Call have gone, so the responder moves to shared
  // ownership. That also keeps the lambda copyable: it is handed over as an lvalue and must stay
  // callable for the fallback below.
  auto responder = std::make_shared<CommandResponder>(std::move(call.responder));
  // Raw on purpose: a body that held the last shared pointer would destroy the service on the very
  // thread the service has to join.
  oauth::OAuthService* owner = service->get();
  auto body = [responder, owner, input = std::move(*input)] { answer(*responder, Body(owner, input)); };
  // With no service, or when the service takes no thread, the body runs on the calling thread, so
  // the call is still answered.
  if (owner == nullptr || !owner->run_command_thread(body)) body();
}

// The only OAuth command whose input may be left out.
void grant_list(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = take_optional_input<OAuthGrantListInput>(call);
  if (!input) return;
  answer(call.responder, oauth::oauth_grant_list(service->get(), *input));
}

// Fixes the key at compile time, which turns a handler of two arguments into the plain function
// pointer a row holds. The key only names the state in the rejection text; "state" and "owner"
// both lead to the same RuntimeOwner.
template <StateKey Key, void (*Arm)(Call&, std::string_view)>
void keyed(Call& call) {
  Arm(call, Key.view());
}

template <auto Body, StateKey Key>
constexpr CommandEntry service_row(std::string_view name) {
  return command_without_input(name, &keyed<Key, service_only<Body>>);
}

template <typename Input, auto Body, StateKey Key>
constexpr CommandEntry input_row(std::string_view name) {
  return command_entry<Input>(name, &keyed<Key, with_input<Input, Body>>);
}

template <typename Input, auto Body, StateKey Key>
constexpr CommandEntry fetching_row(std::string_view name) {
  return command_entry<Input>(name, &keyed<Key, fetching<Input, Body>>);
}

constexpr CommandEntry kOAuthCommands[] = {
    service_row<oauth::oauth_client_list, "state">("oauth_client_list"),
    fetching_row<OAuthClientAddInput, oauth::oauth_client_add, "state">("oauth_client_add"),
    fetching_row<OAuthClientPreviewInput, oauth::oauth_client_preview, "state">("oauth_client_preview"),
    input_row<OAuthClientRemoveInput, oauth::oauth_client_remove, "state">("oauth_client_remove"),
    input_row<OAuthClientCredentialGenerateInput, oauth::oauth_client_credential_generate, "owner">(
        "oauth_client_credential_generate"),
    service_row<oauth::oauth_client_preregistration_list, "owner">("oauth_client_preregistration_list"),
    input_row<OAuthClientPreregistrationDisableInput, oauth::oauth_client_preregistration_disable, "owner">(
        "oauth_client_preregistration_disable"),
    input_row<OAuthClientCallbackResolveInput, oauth::oauth_client_callback_resolve, "owner">(
        "oauth_client_callback_resolve"),
    command_entry<MaybeInput<OAuthGrantListInput>>("oauth_grant_list", &keyed<"state", grant_list>),
    input_row<OAuthGrantRevokeInput, oauth::oauth_grant_revoke, "state">("oauth_grant_revoke"),
    input_row<OAuthGrantRevokeSourceInput, oauth::oauth_grant_revoke_source, "state">("oauth_grant_revoke_source"),
    service_row<oauth::oauth_grant_revoke_all, "state">("oauth_grant_revoke_all"),
};

}  // namespace

std::span<const CommandEntry> oauth_command_entries() { return kOAuthCommands; }

}  // namespace ombrix::app
