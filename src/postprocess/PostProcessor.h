// The background worker that takes each release on once its entries are done: verify, fetch just
// enough held recovery volumes, repair, unpack. The download manager tells it of every entry that
// ends; it changes entries only on the UI thread, through their Status and Release fields, as the
// commands do. One release at a time, beside the downloads.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "core/util/CrcBook.h"
#include "par2/Par2Repair.h"
#include "postprocess/UnpackHook.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarvik::postprocess {

struct PostProcessorConfig {
    QueueTable* queue = nullptr; // touched only on the UI thread
    std::shared_ptr<UiDispatcher> ui;
    std::filesystem::path downloadFolder; // entries are in DIR/<newsgroup>/
    UnpackHook unpack;                    // none: archives are left as they are
    // A release's archive set unpacked while its volumes download, and what follows when that
    // unpack is taken; none: releases are unpacked once their entries are done.
    DirectUnpackHook directUnpack;
    UnpackCleanupHook unpackCleanup;
    // Whether a download worker runs for the entry (a row showing a server's reply may still be
    // tried on the next server); none: no worker runs. Called on the UI thread.
    std::function<bool(const std::string& subjectId)> entryRunning;
    std::function<void()> onTerminated; // runs on the UI thread when the worker has ended
    par2::RepairOptions repair;
    // What the downloads noted of their files' CRC-32s (the same book as the download manager's):
    // the slice size of a release's set goes in as soon as its index is in, and the verify takes
    // files whose noted runs match as intact without reading them. None: every file is read.
    std::shared_ptr<CrcBook> crcBook;
};

class PostProcessor {
public:
    // Starts the worker, which first looks at every release of the queue: one cut off by the
    // last end of the program goes on.
    static std::shared_ptr<PostProcessor> Start(PostProcessorConfig config);
    ~PostProcessor();

    // UI thread: an entry's download worker has ended. A volume of an archive set that ended
    // Complete is read by the set's direct unpack, which starts with the first such volume.
    void EntryFinished(const std::string& subjectId);
    // Any thread: a release is waiting to be looked at or is being worked on.
    bool Busy() const;
    // Any thread: the program's end. A verify or an unpack under way ends at its next check; the
    // release takes up again at the next start.
    void Terminate();
    bool IsRunning() const;

    class Impl;

private:
    explicit PostProcessor(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvik::postprocess
