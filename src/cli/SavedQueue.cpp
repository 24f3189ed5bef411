#include "cli/SavedQueue.h"

#include "core/tables/QueueFile.h"

#include <filesystem>
#include <ostream>

namespace tarvik::cli {

bool LoadSavedQueue(CommandContext& context, std::string_view command, QueueTable& queue) {
    const auto path = context.profile.queueFile();
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return true;
    try {
        LoadQueueFile(path, queue);
        return true;
    } catch (const std::exception& failure) {
        context.err << "tarvik-cli " << command << ": " << failure.what() << " (the file is left as it is)\n";
        return false;
    }
}

} // namespace tarvik::cli
