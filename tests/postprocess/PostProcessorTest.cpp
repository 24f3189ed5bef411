// The post-processing worker on real files: a release cut off in its repair by the end of the
// program is repaired at the next start, and a release of archives goes to the unpack hook with
// its destination folder.
#include "postprocess/PostProcessor.h"
#include "core/tables/EnqueuedRow.h"
#include "core/tables/QueueStatus.h"
#include "core/threads/BackgroundThreads.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvik::postprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGroup = "alt.binaries.test";

class PostProcessorTest : public ::testing::Test {
protected:
    fs::path folder() const { return downloads / kGroup; }

    // A downloaded entry of the import of post.nzb whose file is `name`.
    void addEntry(const std::string& name, const std::string& status, const std::string& release = {}) {
        auto row = EnqueuedRow({.SubjectID = std::to_string(queue.count() + 1),
                                .AvailableSegments = 1,
                                .TotalSegments = 1,
                                .FileSize = 8,
                                .Subject = "\"" + name + "\" yEnc (1/1)",
                                .NewsGroups = kGroup},
                               NzbOrigin{"/nzb/post.nzb", "a@b\r\n"});
        row.Status = status;
        row.Filename = HasState(status, QueueState::Complete) ? name : "???";
        row.Release = release;
        queue.append(row);
    }

    // Runs the worker until `done` holds on the UI thread, then ends it as the program's end does.
    bool runUntil(const std::function<bool()>& done, UnpackHook unpack = {}) {
        PostProcessorConfig config;
        config.queue = &queue;
        config.ui = ui;
        config.downloadFolder = downloads.path();
        config.unpack = std::move(unpack);
        bool ended = false;
        config.onTerminated = [&] { ended = true; };
        auto worker = PostProcessor::Start(config);
        const bool reached = ui->runUntil([&] { return !worker->Busy() && done(); }, 30s);
        worker->Terminate();
        ui->runUntil([&] { return ended && BackgroundThreads::count() == 0; }, 10s);
        return reached && ended;
    }

    std::string releaseOf(std::size_t row) const { return queue.at(row).Release; }

    test::TempDir downloads;
    QueueTable queue;
    std::shared_ptr<EventLoopDispatcher> ui = std::make_shared<EventLoopDispatcher>();
};

TEST_F(PostProcessorTest, ARepairCutOffByTheEndOfTheProgramIsDoneAtTheNextStart) {
    fs::create_directories(folder());
    std::vector<std::string> args{
        "create", "-q", "-r25", "-s2000", "-B", folder().string(), (folder() / "rel.par2").string()};
    std::vector<std::string> originals;
    for (int i = 1; i <= 4; ++i) {
        const auto name = "x" + std::to_string(i) + ".bin";
        originals.push_back(test::RandomBytes(8000, 77u + static_cast<std::uint32_t>(i)));
        std::ofstream(folder() / name, std::ios::binary) << originals.back();
        args.push_back((folder() / name).string());
    }
    auto made = test::RunProgram("/usr/bin/par2", args);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    // The second file lost its middle; its download said so.
    auto damaged = originals[1];
    damaged.replace(3000, 2500, 2500, '\0');
    std::ofstream(folder() / "x2.bin", std::ios::binary | std::ios::trunc) << damaged;

    const std::string cutOff = "Repairing 40%";
    addEntry("rel.par2", "Complete", cutOff);
    for (const auto& file : fs::directory_iterator(folder()))
        if (file.path().filename().string().starts_with("rel.vol"))
            addEntry(file.path().filename().string(), "Complete", cutOff);
    addEntry("x1.bin", "Complete", cutOff);
    addEntry("x2.bin", "Corrupt - Bad CRC", cutOff);
    addEntry("x3.bin", "Complete", cutOff);
    addEntry("x4.bin", "Complete", cutOff);

    ASSERT_TRUE(runUntil([&] { return releaseOf(0) == "Done"; })) << releaseOf(0);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(test::ReadFileOrEmpty(folder() / ("x" + std::to_string(i) + ".bin")), originals[i - 1])
            << i;
    for (const auto& row : queue.rows()) {
        EXPECT_EQ(row.record.Status, "Complete") << "a repaired file no longer reads Corrupt";
        EXPECT_EQ(row.record.Release, "Done");
    }
}

TEST_F(PostProcessorTest, AReleaseOfArchivesGoesToTheUnpackHookWithItsOwnFolder) {
    fs::create_directories(folder());
    for (const char* name : {"a.7z.002", "a.7z.001", "a.nfo"})
        std::ofstream(folder() / name) << name;
    addEntry("a.7z.002", "Complete");
    addEntry("a.7z.001", "Complete");
    addEntry("a.nfo", "Complete");
    addEntry("a.7z.003", "Enqueued"); // not there yet: nothing happens until it is

    std::vector<ReleaseFiles> handed;
    fs::path destination;
    auto hook = [&](const ReleaseFiles& files, const fs::path& to, const UnpackProgress& progress,
                    const UnpackStop&) {
        handed.push_back(files);
        destination = to;
        progress(50);
        return UnpackOutcome{UnpackOutcome::Result::Encrypted, {}};
    };
    ASSERT_TRUE(runUntil([] { return true; }, hook));
    EXPECT_TRUE(handed.empty()) << "an entry still waits";
    EXPECT_EQ(releaseOf(0), "");

    queue.setField(3, QueueRecord::fStatus, std::string("Missing Segment"));
    ASSERT_TRUE(runUntil([&] { return !releaseOf(0).empty(); }, hook));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].name, "post");
    EXPECT_EQ(handed[0].archives, (std::vector<fs::path>{folder() / "a.7z.001", folder() / "a.7z.002"}));
    EXPECT_EQ(handed[0].others, (std::vector<fs::path>{folder() / "a.nfo"}));
    EXPECT_EQ(destination, folder() / "post");
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_EQ(releaseOf(0), "Encrypted archive: password needed");
    EXPECT_EQ(releaseOf(3), "Encrypted archive: password needed");
}

} // namespace
} // namespace tarvik::postprocess
