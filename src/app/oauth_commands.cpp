#include "app/oauth_commands.h"

#include <algorithm>
#include <array>
#include <functional>

#include "app/runtime_owner.h"
#include "oauth/client_commands.h"
#include "oauth/service.h"
#include "records/command_args.h"

namespace ombrix::app {
namespace {

using platform::CommandResponder;
using platform::Shell;

struct Call {
  Shell& shell;
  std::string_view command;
  const nlohmann::json& payload;
  CommandResponder& responder;
};

// The authorisation server of the running runtime, or null before the
// runtime start built it (the bodies answer "not ready" then). Nothing when
// the runtime owner itself is not managed: the call is rejected.
std::optional<std::shared_ptr<oauth::OAuthService>> take_service(Call& call, std::string_view key) {
  auto owner = call.shell.try_state<RuntimeOwner>();
  if (!owner) {
    call.responder.reject(nlohmann::json("state not managed for field `" + std::string(key) + "` on command `" +
                                         std::string(call.command) +
                                         "`. You must call `.manage()` before using this command"));
    return std::nullopt;
  }
  return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.oauth_service; });
}

template <typename T>
std::optional<T> take_input(Call& call) {
  auto input = read_command_input<T>(call.command, CommandPayload::json(call.payload));
  if (!input) {
    call.responder.reject(input.error().rejection());
    return std::nullopt;
  }
  return std::move(input).value();
}

template <typename T>
void answer(CommandResponder& responder, const oauth::CommandAnswer<T>& result) {
  if (result) {
    responder.resolve(result_json_text(*result));
  } else {
    responder.reject(command_rejection(result.error()));
  }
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
  auto responder = std::make_shared<CommandResponder>(std::move(call.responder));
  oauth::OAuthService* owner = service->get();
  auto body = [responder, owner, input = std::move(*input)] { answer(*responder, Body(owner, input)); };
  if (owner == nullptr || !owner->run_command_thread(body)) body();
}

// The only OAuth command whose input may be left out.
void grant_list(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = read_optional_command_input<OAuthGrantListInput>(call.command, CommandPayload::json(call.payload));
  if (!input) {
    call.responder.reject(input.error().rejection());
    return;
  }
  answer(call.responder, oauth::oauth_grant_list(service->get(), *input));
}

struct OAuthArm {
  std::string_view name;
  std::string_view state_key;
  void (*body)(Call&, std::string_view);
};

constexpr auto kOAuthArms = std::to_array<OAuthArm>({
    {"oauth_client_list", "state", service_only<oauth::oauth_client_list>},
    {"oauth_client_add", "state", fetching<OAuthClientAddInput, oauth::oauth_client_add>},
    {"oauth_client_preview", "state", fetching<OAuthClientPreviewInput, oauth::oauth_client_preview>},
    {"oauth_client_remove", "state", with_input<OAuthClientRemoveInput, oauth::oauth_client_remove>},
    {"oauth_client_credential_generate", "owner",
     with_input<OAuthClientCredentialGenerateInput, oauth::oauth_client_credential_generate>},
    {"oauth_client_preregistration_list", "owner", service_only<oauth::oauth_client_preregistration_list>},
    {"oauth_client_preregistration_disable", "owner",
     with_input<OAuthClientPreregistrationDisableInput, oauth::oauth_client_preregistration_disable>},
    {"oauth_client_callback_resolve", "owner",
     with_input<OAuthClientCallbackResolveInput, oauth::oauth_client_callback_resolve>},
    {"oauth_grant_list", "state", grant_list},
    {"oauth_grant_revoke", "state", with_input<OAuthGrantRevokeInput, oauth::oauth_grant_revoke>},
    {"oauth_grant_revoke_source", "state", with_input<OAuthGrantRevokeSourceInput, oauth::oauth_grant_revoke_source>},
    {"oauth_grant_revoke_all", "state", service_only<oauth::oauth_grant_revoke_all>},
});

const OAuthArm* find_oauth_arm(std::string_view command) {
  auto found = std::find_if(kOAuthArms.begin(), kOAuthArms.end(),
                            [&](const OAuthArm& arm) { return arm.name == command; });
  return found == kOAuthArms.end() ? nullptr : &*found;
}

}  // namespace

bool is_oauth_command(std::string_view command) { return find_oauth_arm(command) != nullptr; }

std::vector<std::string_view> oauth_command_names() {
  std::vector<std::string_view> names;
  for (const OAuthArm& arm : kOAuthArms) names.push_back(arm.name);
  return names;
}

void serve_oauth_command(Shell& shell, std::string_view command, const nlohmann::json& payload,
                         CommandResponder& responder) {
  const OAuthArm* arm = find_oauth_arm(command);
  if (arm == nullptr) return;
  Call call{shell, arm->name, payload, responder};
  arm->body(call, arm->state_key);
}

}  // namespace ombrix::app
