#pragma once
// The dashboard's "update now" command as a row of the command table: the
// update runs with its progress sent as interim reports, and an installed
// build is relaunched once the final report has gone out.
#include <functional>

#include "api/client.hpp"
#include "api/command_call.hpp"
#include "update/updater.hpp"

namespace ostrel {

inline constexpr const char* kUpdateCommandType = "UPDATE_PLAYER";

// The row for kUpdateCommandType: updater runs the update, client carries
// the progress reports, relaunch starts the installed build.
CommandHandler updateCommandRow(Updater& updater, const ApiClient& client, std::function<void()> relaunch);

}  // namespace ostrel
