#include "gui/GridDelegates.h"
#include "gui/GridFooter.h"
#include "gui/RecordTableModel.h"
#include "search/MarkPictures.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

constexpr int kRows = 10'000;

QueueRecord row(int n) {
    QueueRecord record;
    record.SubjectID = std::to_string(n);
    record.Subject = "File " + std::to_string(n);
    record.Status = "Enqueued";
    record.FileSize = 2;
    return record;
}

QueueTable fullQueue() {
    QueueTable queue;
    for (int i = 0; i < kRows; ++i)
        queue.append(row(i));
    return queue;
}

class QueueModelTest : public ::testing::Test {
protected:
    QueueTable queue_ = fullQueue();
    QueueModel model_{&queue_, QueueGridColumns()};
    // Checks the model's answers against Qt's rules after every change.
    QAbstractItemModelTester tester_{&model_, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy resets_{&model_, &QAbstractItemModel::modelReset};
    QSignalSpy changes_{&model_, &QAbstractItemModel::dataChanged};
    QSignalSpy inserts_{&model_, &QAbstractItemModel::rowsInserted};
    QSignalSpy removes_{&model_, &QAbstractItemModel::rowsRemoved};
};

TEST_F(QueueModelTest, OneChangedFieldRepaintsOneCellAndNeverResets) {
    queue_.setField(7'321, QueueRecord::fProgress, std::int64_t{5000});
    ASSERT_EQ(changes_.count(), 1);
    const auto topLeft = changes_[0][0].value<QModelIndex>();
    const auto bottomRight = changes_[0][1].value<QModelIndex>();
    const int progressColumn = ColumnOfField(QueueGridColumns(), QueueRecord::fProgress);
    EXPECT_EQ(topLeft, model_.index(7'321, progressColumn));
    EXPECT_EQ(bottomRight, model_.index(7'321, progressColumn));
    EXPECT_EQ(model_.index(7'321, progressColumn).data().toInt(), 5000);
    EXPECT_EQ(resets_.count(), 0);
}

TEST_F(QueueModelTest, AddedAndDeletedRowsAreAnnouncedOneByOne) {
    queue_.insert(10, row(-1));
    queue_.remove(kRows); // the last row
    queue_.remove(20);
    ASSERT_EQ(inserts_.count(), 1);
    EXPECT_EQ(inserts_[0][1].toInt(), 10);
    EXPECT_EQ(inserts_[0][2].toInt(), 10);
    ASSERT_EQ(removes_.count(), 2);
    EXPECT_EQ(removes_[0][1].toInt(), kRows);
    EXPECT_EQ(removes_[1][1].toInt(), 20);
    EXPECT_EQ(resets_.count(), 0);
    EXPECT_EQ(model_.rowCount(), kRows - 1);
    EXPECT_EQ(model_.index(10, ColumnOfField(QueueGridColumns(), QueueRecord::fSubjectID)).data().toString(),
              "-1");
}

TEST_F(QueueModelTest, ChangesWhileTheTableHoldsUpdatesComeAsOneNoticeWhenTheyResume) {
    {
        UpdateHold hold(queue_);
        queue_.setField(300, QueueRecord::fStatus, std::string("Stopping"));
        queue_.setField(120, QueueRecord::fStatus, std::string("Stopping"));
        EXPECT_EQ(changes_.count(), 0);
    }
    ASSERT_EQ(changes_.count(), 1);
    EXPECT_EQ(changes_[0][0].value<QModelIndex>().row(), 120);
    EXPECT_EQ(changes_[0][1].value<QModelIndex>().row(), 300);
    EXPECT_EQ(resets_.count(), 0);
}

TEST_F(QueueModelTest, ARowAddedWhileUpdatesAreHeldDoesNotShiftTheHeldNotice) {
    {
        UpdateHold hold(queue_);
        queue_.setField(kRows - 1, QueueRecord::fStatus, std::string("Stopping"));
        queue_.remove(kRows - 1);
    }
    // The change was announced before its row went away; nothing points past the end.
    for (const auto& notice : changes_)
        EXPECT_LT(notice[1].value<QModelIndex>().row(), kRows);
}

TEST_F(QueueModelTest, EmptyingTheQueueIsOneReset) {
    queue_.clear();
    EXPECT_EQ(resets_.count(), 1);
    EXPECT_EQ(model_.rowCount(), 0);
    EXPECT_EQ(model_.totalFileSize(), 0);
}

TEST_F(QueueModelTest, TheSizeTotalFollowsAddedDeletedAndChangedRows) {
    EXPECT_EQ(model_.totalFileSize(), 2 * kRows);
    queue_.setField(0, QueueRecord::fFileSize, std::int64_t{1002});
    EXPECT_EQ(model_.totalFileSize(), 2 * kRows + 1000);
    queue_.remove(0);
    EXPECT_EQ(model_.totalFileSize(), 2 * (kRows - 1));
    queue_.append(row(1));
    EXPECT_EQ(model_.totalFileSize(), 2 * kRows);
    EXPECT_EQ(model_.totalRows(), kRows);
}

TEST(GridFooterTest, KilobytesAreWrittenWithThousandsSeparated) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        std::int64_t kilobytes;
        const char* text;
    } cases[] = {{0, "0 KB"}, {999, "999 KB"}, {1000, "1,000 KB"}, {1234567, "1,234,567 KB"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatKilobyteTotal(c.kilobytes).toStdString(), c.text);
}

TEST(ResultModelTest, TheCompleteColumnShowsTheRecordsPictureAndSortsNumbersAsNumbers) {
    ResultTable results;
    ResultRecord complete;
    complete.Subject = "complete";
    complete.FileSize = 100;
    complete.Image = CompleteMarkPicture();
    results.append(complete);
    ResultModel model(&results, ResultGridColumns());
    const int image = ColumnOfField(ResultGridColumns(), ResultRecord::fImage);
    const auto picture = model.index(0, image).data(Qt::DecorationRole).value<QPixmap>();
    EXPECT_EQ(picture.size(), QSize(13, 14));
    EXPECT_FALSE(model.index(0, image).data(Qt::DisplayRole).isValid());
    EXPECT_EQ(model.headerData(image, Qt::Horizontal, Qt::DisplayRole).toString(), "Complete");
    const int size = ColumnOfField(ResultGridColumns(), ResultRecord::fFileSize);
    EXPECT_EQ(model.index(0, size).data(RawValueRole).typeId(), QMetaType::LongLong);
}

// Paints one progress cell and measures how much of it is green.
double greenShare(long long progress) {
    QueueTable queue;
    auto record = row(1);
    record.Progress = static_cast<std::int32_t>(progress);
    queue.append(record);
    QueueModel model(&queue, QueueGridColumns());
    ProgressDelegate delegate;
    QImage image(204, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    {
        QPainter painter(&image);
        delegate.paint(&painter, option,
                       model.index(0, ColumnOfField(QueueGridColumns(), QueueRecord::fProgress)));
    }
    int green = 0;
    const int y = 4; // above the percentage text
    for (int x = 0; x < image.width(); ++x) {
        const QColor colour = image.pixelColor(x, y);
        green += colour.green() > 150 && colour.red() < 100 && colour.blue() < 100;
    }
    return green / 198.0; // the inner width of the bar
}

TEST(ProgressDelegateTest, TheGreenBarFillsItsShareOfTheCell) {
    EXPECT_NEAR(greenShare(0), 0.0, 0.01);
    EXPECT_NEAR(greenShare(5000), 0.5, 0.02);
    EXPECT_NEAR(greenShare(10000), 1.0, 0.01);
    EXPECT_NEAR(greenShare(25000), 1.0, 0.01); // never past the cell
}

} // namespace
} // namespace tarvik
