// The engine's workers behind what the window starts: the download manager behind its manager
// handle, and the post-processing of finished releases with the archive unpacker.
#pragma once

#include "gui/MainWindowServices.h"

#include <filesystem>

namespace tarvik {

std::shared_ptr<DownloadManagerHandle> StartEngineDownloadManager(DownloadManagerConfig config);

// Post-processing that unpacks a release's archives; DeleteAfterUnpack is read from the settings
// file when a release is unpacked, so a change in the settings dialog counts from the next one on.
PostProcessorFactory EnginePostProcessor(std::filesystem::path settingsFile);

} // namespace tarvik
