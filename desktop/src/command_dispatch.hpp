// command_dispatch: the status window's commands by name. Reads a command's named arguments from
// the JSON object the page sent (each checked for presence and JSON type before the command runs),
// runs it, and writes its answer as compact JSON, or the reply the bridge hands back to the page.
//
// Threads: the UI thread, like the commands. Plain C++, no Qt.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace orvalune_app {

// The command's answer as JSON ("null" for those that answer nothing), or the rejection: the
// command's own error, or the bridge's for a name that is no command ("There is no command
// \"{}\"") and for arguments that are not an object or lack a key or give it the wrong JSON type
// ("The command \"{}\" was not run: {}").
std::expected<std::string, std::string> run_command(Commands& commands, std::string_view name,
                                                    std::string_view arguments);

// The bridge's reply to the page for one call: {"answer":<JSON>} or {"error":"text"}.
std::string bridge_reply(Commands& commands, std::string_view name, std::string_view arguments);

// The fourteen names, in the order the commands are listed.
std::vector<std::string_view> command_names();

}  // namespace orvalune_app
