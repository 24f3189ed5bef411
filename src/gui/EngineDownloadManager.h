// The engine's download manager behind the window's manager handle.
#pragma once

#include "gui/MainWindowServices.h"

namespace tarvik {

std::shared_ptr<DownloadManagerHandle> StartEngineDownloadManager(DownloadManagerConfig config);

} // namespace tarvik
