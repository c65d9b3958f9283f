/*
 * Builds the missing-state rejection text, answers calls that carry no result record, picks the
 * dialogs a call uses and moves a call's responder into work handed to a runner.
 */
#include "app/command_call.h"

namespace ombrix::app {

std::string unmanaged_state_text(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

void answer_done(platform::CommandResponder& responder, const Status<ErrorEnvelope>& done) {
  if (done) {
    responder.resolve("null");
  } else {
    responder.reject(command_rejection(done.error()));
  }
}

std::shared_ptr<platform::DialogService> call_dialogs(const platform::CallContext& context) {
  if (context.dialogs) return context.dialogs;
  return std::make_shared<platform::ZenityDialogService>();
}

void answer_later(CommandCall& call, const LongRunner& runner,
                  std::function<void(platform::CommandResponder&)> body) {
  // A std::function target must be copyable, so the moved responder sits behind a shared_ptr;
  // call.responder is spent from here on.
  auto responder = std::make_shared<platform::CommandResponder>(std::move(call.responder));
  runner([responder, body = std::move(body)] { body(*responder); });
}

}  // namespace ombrix::app
