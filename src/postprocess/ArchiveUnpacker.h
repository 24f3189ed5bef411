// The archive unpacker behind post-processing's unpack hook: every archive set among a release's
// files unpacked into the release's folder, and, when the settings ask for it, the volumes and the
// recovery files deleted once every set came out whole.
#pragma once

#include "postprocess/UnpackHook.h"

#include <functional>

namespace tarvik::postprocess {

// `deleteAfterUnpack` is asked when a release is done, so that a change of the setting counts
// from the next release on.
UnpackHook MakeArchiveUnpacker(std::function<bool()> deleteAfterUnpack);

// The same unpacker reading a set while it downloads, and the deletion after it.
DirectUnpackHook MakeDirectUnpacker();
UnpackCleanupHook MakeUnpackCleanup(std::function<bool()> deleteAfterUnpack);

} // namespace tarvik::postprocess
