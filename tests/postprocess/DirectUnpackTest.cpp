// A release's 7z volumes unpacked while they download, on real files that appear one by one as
// their entries end: the release is done without a second unpack; a volume that ends damaged sends
// the release the usual way (repair, unpack); the program's end midway leaves nothing that looks
// whole, and the next start finishes the release. And the import puts a 7z set's last volume first.
#include "core/tables/EnqueuedRow.h"
#include "core/tables/QueueStatus.h"
#include "core/threads/BackgroundThreads.h"
#include "postprocess/ArchiveUnpacker.h"
#include "postprocess/HeldRecovery.h"
#include "postprocess/PostProcessor.h"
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

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A posted release: "a.bin" and "movie.mkv" in 7z volumes of 100 KiB (store method) with a
// recovery set, made in a staging folder; the queue holds its entries as an import leaves them.
class DirectUnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        small = test::RandomBytes(20 * 1024, 5);
        movie = test::RandomBytes(300 * 1024, 6);
        write(source / "a.bin", small);
        write(source / "movie.mkv", movie);
        run("/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", source.path().string(), "7zz", "a",
                        "-bd", "-mx0", "-v100k", (staging / "rel.7z").string(), "a.bin", "movie.mkv"});
        std::vector<std::string> par2{
            "create", "-q", "-r10", "-s4096", "-B", staging.path().string(), (staging / "rel.par2").string()};
        for (const auto& file : fs::directory_iterator(staging.path()))
            if (file.path().extension() != ".par2")
                par2.push_back(file.path().string());
        run("/usr/bin/par2", par2);
        fs::create_directories(folder());
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(staging.path()))
            names.push_back(file.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> added;
        for (const auto& name : names) {
            queue.append(EnqueuedRow({.SubjectID = name,
                                      .AvailableSegments = 1,
                                      .TotalSegments = 1,
                                      .FileSize = 8,
                                      .Subject = "\"" + name + "\" yEnc (1/1)",
                                      .NewsGroups = kGroup},
                                     NzbOrigin{"/nzb/post.nzb", "a@b\r\n"}));
            added.push_back(name);
        }
        ArrangeImportedRows(queue, added, false);
    }

    static void run(const std::string& program, const std::vector<std::string>& args) {
        auto made = test::RunProgram(program, args);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }

    fs::path folder() const { return downloads / kGroup; }
    fs::path unpacked() const { return folder() / "post"; }
    std::string releaseOf(std::size_t row) const { return queue.at(row).Release; }
    std::size_t rowOf(const std::string& name) const {
        for (std::size_t row = 0; row < queue.count(); ++row)
            if (queue.at(row).SubjectID == name)
                return row;
        ADD_FAILURE() << name;
        return 0;
    }

    void start() {
        PostProcessorConfig config;
        config.queue = &queue;
        config.ui = ui;
        config.downloadFolder = downloads.path();
        auto normal = MakeArchiveUnpacker([] { return true; });
        config.unpack = [this, normal](const ReleaseFiles& files, const fs::path& to,
                                       const UnpackProgress& progress, const UnpackStop& stop) {
            ++normalUnpacks;
            return normal(files, to, progress, stop);
        };
        config.directUnpack = MakeDirectUnpacker();
        config.unpackCleanup = MakeUnpackCleanup([] { return true; });
        ended = false;
        config.onTerminated = [this] { ended = true; };
        worker = PostProcessor::Start(config);
    }
    void stop() {
        worker->Terminate();
        ASSERT_TRUE(ui->runUntil([&] { return ended && BackgroundThreads::count() == 0; }, 10s));
        worker.reset();
    }

    // The entry's download ends: its file appears under its name (whole, or with `damage`), the row
    // says how it ended, and the worker hears of it.
    void arrive(const std::string& name, bool damaged = false) {
        auto bytes = test::ReadFileOrEmpty(staging / name);
        if (damaged)
            bytes.replace(bytes.size() / 2, 2000, 2000, '\0');
        write(folder() / ".arriving", bytes);
        fs::rename(folder() / ".arriving", folder() / name);
        const auto row = rowOf(name);
        queue.setField(row, QueueRecord::fStatus, std::string(damaged ? "Corrupt - Bad CRC" : "Complete"));
        queue.setField(row, QueueRecord::fFilename, name);
        worker->EntryFinished(name);
        // The worker and the unpack have their turn on the UI thread between two arrivals.
        ui->runUntil([] { return false; }, 30ms);
    }

    // The release's entries in queue order (the import's order), with `damaged` ending so.
    void arriveAll(const std::string& damaged = {}, std::size_t from = 0) {
        for (std::size_t row = from; row < queue.count(); ++row) {
            const auto name = queue.at(row).SubjectID;
            arrive(name, name == damaged);
        }
    }

    bool done() {
        return ui->runUntil([&] { return !worker->Busy() && releaseOf(0) == "Done"; }, 30s);
    }

    void expectUnpacked() {
        EXPECT_EQ(test::ReadFileOrEmpty(unpacked() / "a.bin"), small);
        EXPECT_EQ(test::ReadFileOrEmpty(unpacked() / "movie.mkv"), movie);
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(unpacked()))
            names.push_back(file.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "movie.mkv"})) << "nothing else, no temporary";
    }

    test::TempDir source, staging, downloads;
    QueueTable queue;
    std::shared_ptr<EventLoopDispatcher> ui = std::make_shared<EventLoopDispatcher>();
    std::shared_ptr<PostProcessor> worker;
    bool ended = false;
    int normalUnpacks = 0;
    std::string small, movie;
};

TEST_F(DirectUnpackTest, TheImportPutsTheIndexThenTheSetsLastVolumeFirst) {
    std::vector<std::string> order;
    for (const auto& row : queue.rows())
        order.push_back(row.record.SubjectID);
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(order[0], "rel.par2");
    EXPECT_EQ(order[1], "rel.7z.004");
    EXPECT_EQ(order[2], "rel.7z.001");
    EXPECT_EQ(order[3], "rel.7z.002");
    EXPECT_EQ(order[4], "rel.7z.003");
}

TEST_F(DirectUnpackTest, VolumesComingOneByOneAreUnpackedAsTheyComeAndTheReleaseIsDoneWithoutASecondUnpack) {
    start();
    arriveAll();
    ASSERT_TRUE(done()) << releaseOf(0);
    stop();
    expectUnpacked();
    EXPECT_EQ(normalUnpacks, 0) << "the unpack that ran beside the downloads stands";
    EXPECT_FALSE(fs::exists(folder() / "rel.7z.001")) << "archives deleted after the unpack, as set";
    EXPECT_FALSE(fs::exists(folder() / "rel.par2"));
}

TEST_F(DirectUnpackTest, AVolumeThatEndsDamagedSendsTheReleaseTheUsualWay) {
    start();
    arriveAll("rel.7z.002");
    ASSERT_TRUE(done()) << releaseOf(0);
    stop();
    expectUnpacked();
    EXPECT_EQ(normalUnpacks, 1) << "repaired, then unpacked";
}

TEST_F(DirectUnpackTest, TheProgramsEndMidwayLeavesNothingThatLooksWholeAndTheNextStartFinishes) {
    start();
    // The index, the last volume and the first: a.bin is whole by then.
    arrive(queue.at(0).SubjectID);
    arrive(queue.at(1).SubjectID);
    arrive(queue.at(2).SubjectID);
    stop();
    EXPECT_FALSE(fs::exists(unpacked() / "a.bin"));
    EXPECT_FALSE(fs::exists(unpacked() / "movie.mkv"));
    if (fs::exists(unpacked())) {
        EXPECT_TRUE(fs::is_empty(unpacked())) << "no temporary file either";
    }

    start();
    arriveAll({}, 3);
    ASSERT_TRUE(done()) << releaseOf(0);
    stop();
    expectUnpacked();
    EXPECT_EQ(normalUnpacks, 0) << "the next start unpacked beside the downloads again";
}

} // namespace
} // namespace tarvik::postprocess
