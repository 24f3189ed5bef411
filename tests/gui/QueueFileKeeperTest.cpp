#include "gui/QueueFileKeeper.h"

#include "GuiTestSupport.h"
#include "core/tables/QueueFile.h"
#include "support/TempDir.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class QueueFileKeeperTest : public ::testing::Test {
protected:
    void saveRows(std::initializer_list<QueueRecord> rows) {
        QueueTable table;
        for (const auto& row : rows)
            table.append(row);
        SaveQueueFile(file_, table);
    }
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "tarvik.DAT";
    QueueTable queue_;
    QueueFileKeeper keeper_{file_, queue_, 30ms};
};

TEST_F(QueueFileKeeperTest, AFileThatWasNeverReadIsNeverTouched) {
    saveRows({QueueRow("1", "Enqueued")});
    const auto before = ReadFileOrEmpty(file_);
    queue_.append(QueueRow("2", "Enqueued"));
    EXPECT_FALSE(keeper_.saveScheduled());
    keeper_.saveNow();
    queue_.clear();
    keeper_.saveNow();
    EXPECT_EQ(ReadFileOrEmpty(file_), before);
}

TEST_F(QueueFileKeeperTest, ADamagedFileIsReportedAndKeptAsItIs) {
    const std::string damaged = "TRVKQUE but cut off";
    dir_.write("tarvik.DAT", damaged);
    const auto reason = keeper_.restore();
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find("tarvik.DAT"), std::string::npos) << *reason;
    EXPECT_EQ(keeper_.state(), QueueFileKeeper::FileState::Damaged);
    queue_.append(QueueRow("2", "Enqueued"));
    keeper_.saveNow();
    EXPECT_EQ(ReadFileOrEmpty(file_), damaged);
}

TEST_F(QueueFileKeeperTest, ARestoredQueueIsSavedShortlyAfterItChanges) {
    saveRows({QueueRow("1", "Enqueued"), QueueRow("2", "Downloading")});
    ASSERT_FALSE(keeper_.restore().has_value());
    ASSERT_EQ(queue_.count(), 2u);

    queue_.setField(0, QueueRecord::fProgress, std::int64_t{1200});
    EXPECT_FALSE(keeper_.saveScheduled()) << "progress alone is not worth a write";

    queue_.setField(1, QueueRecord::fStatus, std::string("Complete"));
    EXPECT_TRUE(keeper_.saveScheduled());
    ASSERT_TRUE(waitFor([&] { return !keeper_.saveScheduled(); }));
    QueueTable saved;
    LoadQueueFile(file_, saved);
    ASSERT_EQ(saved.count(), 2u);
    EXPECT_EQ(saved.at(1).Status, "Complete");
    EXPECT_EQ(saved.at(0).Progress, 1200); // written along with the change that counted
}

TEST_F(QueueFileKeeperTest, AnEmptiedQueueLeavesNoFile) {
    saveRows({QueueRow("1", "Complete")});
    ASSERT_FALSE(keeper_.restore().has_value());
    queue_.clear();
    ASSERT_TRUE(waitFor([&] { return !keeper_.saveScheduled(); }));
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(QueueFileKeeperTest, NoFileMeansAnEmptyQueueThatIsSavedOnceItHasRows) {
    ASSERT_FALSE(keeper_.restore().has_value());
    EXPECT_EQ(keeper_.state(), QueueFileKeeper::FileState::Restored);
    queue_.append(QueueRow("9", "Enqueued"));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(file_); }));
    keeper_.stopSaving();
    queue_.append(QueueRow("10", "Enqueued"));
    EXPECT_FALSE(keeper_.saveScheduled());
}

// Start-up that ends before the restore (a failed login): an existing file stays as it is, but
// without one the rows added later in the run are saved as usual.
TEST_F(QueueFileKeeperTest, WithoutARestoreOnlyAnExistingFileIsLeftAlone) {
    keeper_.skipRestore();
    EXPECT_EQ(keeper_.state(), QueueFileKeeper::FileState::Restored);
    queue_.append(QueueRow("9", "Enqueued"));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(file_); }));
    QueueTable saved;
    LoadQueueFile(file_, saved);
    ASSERT_EQ(saved.count(), 1u);
    EXPECT_EQ(saved.at(0).SubjectID, "9");

    QueueTable other;
    QueueFileKeeper unread(file_, other, 30ms);
    const auto before = ReadFileOrEmpty(file_);
    unread.skipRestore();
    EXPECT_EQ(unread.state(), QueueFileKeeper::FileState::NotRead);
    other.append(QueueRow("10", "Enqueued"));
    EXPECT_FALSE(unread.saveScheduled());
    unread.saveNow();
    EXPECT_EQ(ReadFileOrEmpty(file_), before);
}

} // namespace
} // namespace tarvik::test
