// The profile's saved download queue as the commands of tarvik-cli use it.
#pragma once

#include "cli/Command.h"
#include "core/tables/RecordTable.h"

#include <string_view>

namespace tarvik::cli {

// Loads the saved queue when there is one. A file that cannot be read is reported on standard
// error and left alone; the result is then false.
bool LoadSavedQueue(CommandContext& context, std::string_view command, QueueTable& queue);

} // namespace tarvik::cli
