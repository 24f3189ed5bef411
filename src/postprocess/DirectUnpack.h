// A release's archive set unpacked while its volumes download: each volume is read as soon as its
// entry ends Complete, so that once the last article is in only the last volume is left to read.
// Any other end of a volume, or of the release, gives it up; what it made is then removed and the
// release takes the usual way (verify, repair, unpack).
#pragma once

#include "core/tables/RecordTable.h"
#include "postprocess/Releases.h"
#include "postprocess/UnpackHook.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tarvik::postprocess {

// The volumes of the release's one archive set of two or more volumes, in reading order, with
// their entries, as the entries' names tell before the files are there. None when the release has
// no such set, or more than one, or a volume's entry ended without its file.
struct DirectUnpackPlan {
    std::vector<std::filesystem::path> volumes;
    std::vector<RecId> entries; // per volume
};
std::optional<DirectUnpackPlan> PlanDirectUnpack(const Release& release, const std::filesystem::path& folder);

class DirectUnpack {
public:
    // Starts unpacking into `destination` on a thread of its own; the first read waits for the
    // first volume. `gaveUp` runs on that thread when the unpack ends without its files, unless
    // the program ends.
    DirectUnpack(DirectUnpackPlan plan, std::filesystem::path destination, const DirectUnpackHook& unpack,
                 UnpackProgress progress, std::function<void()> gaveUp);
    // Gives up (unless it is done) and waits for the thread.
    ~DirectUnpack();
    DirectUnpack(const DirectUnpack&) = delete;
    DirectUnpack& operator=(const DirectUnpack&) = delete;

    // Any thread: the entry's download ended; `file` is where its file is when it is Complete.
    void EntryEnded(RecId entry, bool complete, const std::filesystem::path& file);
    void GiveUp();
    // Waits for the unpack's end, no more volumes coming than are in place now.
    UnpackOutcome Finish();
    // After Finish: every volume came in and was read.
    bool Whole() const;
    // After Finish: the files it made.
    const std::vector<std::filesystem::path>& Made() const { return made_; }

private:
    DirectUnpackPlan plan_;
    unpack::VolumeFeed feed_;
    UnpackOutcome outcome_;
    std::vector<std::filesystem::path> made_;
    std::jthread thread_;
};

} // namespace tarvik::postprocess
