#include "app/oauth_commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "app/runtime_owner.h"
#include "oauth/client_commands.h"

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

// A metadata fetch can take up to 5 s: the answer comes from a thread of its
// own, holding the service until it is done.
template <typename Input, auto Body>
void fetching(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = take_input<Input>(call);
  if (!input) return;
  auto responder = std::make_shared<CommandResponder>(std::move(call.responder));
  std::thread([responder, service = std::move(*service), input = std::move(*input)] {
    answer(*responder, Body(service.get(), input));
  }).detach();
}

// The only OAuth command whose input may be left out.
void grant_list(Call& call, std::string_view key) {
  auto service = take_service(call, key);
  if (!service) return;
  auto input = take_optional_input<OAuthGrantListInput>(call);
  if (!input) return;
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

void serve_oauth_command(CommandCall& call) {
  const OAuthArm* arm = find_oauth_arm(call.command);
  if (arm == nullptr) return;
  arm->body(call, arm->state_key);
}

}  // namespace ombrix::app
