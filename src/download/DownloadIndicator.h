// The Download Area's "Ready" lamp, lit by the download manager while it opens connections:
// it blinks while connections open, turns green when at least one is open, stays red otherwise.
#pragma once

namespace tarvik {

class DownloadIndicator {
public:
    virtual ~DownloadIndicator() = default;
    // Each runs on the UI thread.
    virtual void LedOn() = 0;     // lit
    virtual void LedToggle() = 0; // lit <-> unlit
    virtual void LedGreen() = 0;  // colour green
};

} // namespace tarvik
