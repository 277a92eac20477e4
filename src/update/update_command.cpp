#include "update/update_command.hpp"

namespace ostrel {

CommandHandler updateCommandRow(Updater& updater, const ApiClient& client, std::function<void()> relaunch) {
  return [&updater, &client, relaunch = std::move(relaunch)](CommandCall& call) {
    auto out = updater.runUpdateCommand(call.token, [&](const Json& progress) {
      // What becomes of a progress report does not change the update.
      (void)client.ReportCommand(call.token, call.id, "ACKED", progress, "");
    });
    call.result = std::move(out.result);
    call.error = std::move(out.error);
    if (out.relaunch) call.afterReport = relaunch;
  };
}

}  // namespace ostrel
