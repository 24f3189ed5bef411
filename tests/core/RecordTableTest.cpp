/*
 * Tests the record table through QueueTable. The record numbers that append and insert return must
 * follow their rows, observers must hear each change, and removeWhere must choose between one
 * range removal and a reset. Text is cut without splitting a character, and a table answers only
 * to the thread that first changed it. SetRecordField, ReplaceFieldValue and KilobytesFromBytes
 * are tested as well. NoticeLog turns each observer callback into a string, so the expected
 * sequences compare as plain vectors.
 */
#include "core/tables/RecordTable.h"
#include "core/util/Sizes.h"
#include "core/tables/TableOperations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace {

QueueRecord queued(std::string id, std::string status) {
    QueueRecord record;
    record.SubjectID = std::move(id);
    record.Status = std::move(status);
    return record;
}

// Writes every notice down so tests can see what a view would have been told.
struct NoticeLog : TableObserver {
    std::vector<std::string> notices;
    void beforeInsert(std::size_t first, std::size_t count) override {
        notices.push_back("insert " + std::to_string(first) + "+" + std::to_string(count));
    }
    void afterInsert() override { notices.push_back("inserted"); }
    void beforeRemove(std::size_t first, std::size_t count) override {
        notices.push_back("remove " + std::to_string(first) + "+" + std::to_string(count));
    }
    void afterRemove() override { notices.push_back("removed"); }
    void rowChanged(std::size_t row, std::size_t field) override {
        notices.push_back("changed " + std::to_string(row) + "." + std::to_string(field));
    }
    void beforeReset() override { notices.push_back("reset"); }
    void afterReset() override { notices.push_back("was reset"); }
    void updatesHeld() override { notices.push_back("held"); }
    void updatesResumed() override { notices.push_back("resumed"); }
};

// The table goes from a,b to c,a,b after the insert, then to c,b after remove(1) takes a. indexOf
// gives an empty result once a record is gone, and the other records follow their rows.
TEST(RecordTable, RecordNumbersStayWithTheirRecordsAcrossInsertsAndDeletes) {
    QueueTable table;
    auto a = table.append(queued("1", "Enqueued"));
    auto b = table.append(queued("2", "Enqueued"));
    auto c = table.insert(0, queued("3", "Enqueued"));
    EXPECT_EQ(table.at(0).SubjectID, "3");
    EXPECT_EQ(table.indexOf(a), 1u);
    table.remove(1);
    EXPECT_FALSE(table.indexOf(a));
    EXPECT_EQ(table.indexOf(b), 1u);
    EXPECT_EQ(table.indexOf(c), 0u);
    // A new record number must differ from the deleted one.
    EXPECT_NE(table.append(queued("4", "")), a) << "a deleted record's number is never given out again";
}

// insert(0) puts "2" before "1", so setField on row 1 changes "1"; field 6 is fStatus. clear is
// announced as a reset, not a removal, and after removeObserver the final append is not heard.
TEST(RecordTable, ObserversHearEveryChangeWithTheRowsConcerned) {
    QueueTable table;
    NoticeLog log;
    table.addObserver(&log);
    table.append(queued("1", ""));
    table.insert(0, queued("2", ""));
    table.setField(1, QueueRecord::fStatus, std::string("Complete"));
    table.remove(0);
    table.clear();
    table.removeObserver(&log);
    table.append(queued("3", ""));
    EXPECT_EQ(log.notices,
              (std::vector<std::string>{"insert 0+1", "inserted", "insert 0+1", "inserted", "changed 1.6",
                                        "remove 0+1", "removed", "reset", "was reset"}));
}

// Matches in one contiguous block, rows 0 and 1 of the first case, are announced as a single
// "remove 0+2". Scattered matches, rows 1 and 3, are announced as a reset. No match announces
// nothing. The return value is the number removed.
TEST(RecordTable, RemoveWhereTakesEveryMatchAndTellsViewsEnoughToFollow) {
    struct Case {
        std::vector<std::string> statuses;
        std::vector<std::string> notices;
        std::vector<std::string> left;
    };
    for (const auto& c : std::vector<Case>{
             {{"Complete", "Complete", "Enqueued"}, {"remove 0+2", "removed"}, {"2"}},
             {{"Enqueued", "Complete", "Enqueued", "Complete"}, {"reset", "was reset"}, {"0", "2"}},
             {{"Enqueued"}, {}, {"0"}},
         }) {
        QueueTable table;
        for (const auto& status : c.statuses)
            table.append(queued(std::to_string(table.count()), status));
        NoticeLog log;
        table.addObserver(&log);
        auto removed = table.removeWhere([](const QueueRecord& r) { return r.Status == "Complete"; });
        EXPECT_EQ(removed, c.statuses.size() - c.left.size());
        EXPECT_EQ(log.notices, c.notices);
        std::vector<std::string> left;
        for (const auto& row : table.rows())
            left.push_back(row.record.SubjectID);
        EXPECT_EQ(left, c.left);
    }
}

// Status holds 64 bytes. The 63 letters plus a two-byte character make 65, and a cut at 64 would
// keep half the character, so the whole character goes and 63 bytes remain. Segments is a blob and
// keeps all 100000 bytes.
TEST(RecordTable, TextBeyondTheFieldSizeIsCutWithoutSplittingACharacter) {
    QueueTable table;
    QueueRecord record;
    record.Status = std::string(63, 's') + "\xC3\xA9"; // a two-byte character across the 64-byte limit
    record.Segments = std::string(100000, 'm');        // blobs have no limit
    table.append(record);
    EXPECT_EQ(table.at(0).Status, std::string(63, 's'));
    EXPECT_EQ(table.at(0).Segments.size(), 100000u);
}

// The tables take no locks: a change from a thread other than the table's own is a fault, caught in
// checked builds (without NDEBUG, or with TARVIK_THREAD_CHECKS, as the sanitizer build has).
TEST(RecordTableThreads, AChangeFromAnotherThreadEndsTheProgram) {
    // Without thread checks a change from another thread is not caught, so there is nothing to
    // observe.
    if (!kThreadChecks)
        GTEST_SKIP() << "this build does not check threads";
    // The threadsafe style re-executes the test binary for each death check, so the child does not
    // inherit the threads this test starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Change {
        const char* call;
        std::function<void(QueueTable&)> apply;
    };
    // Every changing call must abort, and the death message must contain the call's name. This
    // includes adding an observer and holding updates.
    const std::vector<Change> changes = {
        {"RecordTable::insert", [](QueueTable& t) { t.append(queued("2", "Enqueued")); }},
        {"RecordTable::assign", [](QueueTable& t) { t.assign({queued("2", "Enqueued")}); }},
        {"RecordTable::setField",
         [](QueueTable& t) { t.setField(0, QueueRecord::fStatus, std::string("Stopping")); }},
        {"RecordTable::remove", [](QueueTable& t) { t.remove(0); }},
        {"RecordTable::removeWhere",
         [](QueueTable& t) { t.removeWhere([](const QueueRecord&) { return true; }); }},
        {"RecordTable::clear", [](QueueTable& t) { t.clear(); }},
        {"RecordTable::holdUpdates", [](QueueTable& t) { UpdateHold hold(t); }},
        {"RecordTable::addObserver", [](QueueTable& t) { t.addObserver(nullptr); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.call);
        QueueTable table;
        table.append(queued("1", "Enqueued")); // the table is this thread's from here on
        // The change runs on a new thread against a table this thread owns, and EXPECT_DEATH
        // matches the call name against the dying process's error output.
        EXPECT_DEATH(std::thread([&] { change.apply(table); }).join(), change.call);
    }
}

// The worker makes the first change, so the table becomes the worker's. Reading it on the main
// thread after join() is allowed.
TEST(RecordTableThreads, ATableUsedWhollyOnAWorkerIsTheWorkersAndMayBeReadElsewhere) {
    // A search's staging tables: made on the UI thread, filled and emptied on the worker, read by the
    // UI thread while the worker waits.
    QueueTable staging;
    std::thread([&] {
        staging.append(queued("1", "Enqueued"));
        staging.setField(0, QueueRecord::fStatus, std::string("Queued"));
    }).join();
    EXPECT_EQ(staging.at(0).Status, "Queued");
    QueueTable delivered;
    // delivered is first changed on the main thread, so it is the main thread's table. Copying a
    // record out leaves staging owned by the worker.
    delivered.append(staging.at(0));
    // clear is a change, allowed here only because it runs on a worker thread again.
    std::thread([&] { staging.clear(); }).join();
    EXPECT_TRUE(staging.empty());
    EXPECT_EQ(delivered.count(), 1u);
}

// The arguments are the table, the value, the field name and the row.
TEST(SetRecordField, ChangesTheRecordAtThePositionAndIgnoresWhatItCannotDo) {
    QueueTable table;
    SetRecordField(table, std::string("Stopping"), "Status", 0); // empty table: nothing happens
    EXPECT_TRUE(table.empty());

    table.append(queued("1", "Downloading"));
    table.append(queued("2", "Downloading"));
    NoticeLog log;
    table.addObserver(&log);
    // The change is wrapped in an update hold, so observers hear "held", the field change, and
    // "resumed".
    SetRecordField(table, std::string("Stopping"), "Status", 0);
    EXPECT_EQ(table.at(0).Status, "Stopping");
    EXPECT_EQ(table.at(1).Status, "Downloading");
    EXPECT_EQ(log.notices, (std::vector<std::string>{"held", "changed 0.6", "resumed"}));

    // An unknown field name, a value of the wrong kind, and row 7 of a two-row table each leave
    // the table unchanged without throwing.
    SetRecordField(table, std::string("x"), "NoSuchField", 1);
    SetRecordField(table, std::int64_t{5}, "Status", 1); // wrong kind of value
    SetRecordField(table, std::string("x"), "Status", 7);
    EXPECT_EQ(table.at(1).Status, "Downloading");
}

// Every record whose Status equals the old value is changed, wherever it sits. countWhere then
// finds three.
TEST(ReplaceFieldValue, ReplacesExactlyTheMatchingRecords) {
    QueueTable table;
    for (auto status : {"Downloading", "Complete", "Downloading", "Paused", "Downloading"})
        table.append(queued(std::to_string(table.count()), status));
    ReplaceFieldValue(table, "Status", std::string("Downloading"), std::string("Enqueued"));
    std::vector<std::string> statuses;
    for (const auto& row : table.rows())
        statuses.push_back(row.record.Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Enqueued", "Complete", "Enqueued", "Paused", "Enqueued"}));
    EXPECT_EQ(table.countWhere(QueueRecord::fStatus, std::string("Enqueued")), 3u);

    // A replacement by the same value must end rather than find the same record again and again.
    ReplaceFieldValue(table, "Status", std::string("Paused"), std::string("Paused"));
    // Replacing "Paused" with "Paused" must return, and must leave the value as it was.
    EXPECT_EQ(table.at(3).Status, "Paused");
}

// Bytes are divided by 1024, rounded to the nearest whole number with halves to even, and never
// below 1. For example, 1535 is 1.499 and gives 1, 1536 is 1.5 and gives 2, 2560 is 2.5 and gives
// 2, and 3584 is 3.5 and gives 4. 1024*1023+513 is 1023.501 and gives 1024, and 0 and -1 give 1.
TEST(KilobytesFromBytes, RoundsHalvesToEvenAndNeverShowsZero) {
    struct Case {
        std::int64_t bytes, kilobytes;
    };
    for (auto [bytes, kilobytes] : std::vector<Case>{{0, 1},
                                                     {-1, 1},
                                                     {100, 1},
                                                     {1535, 1},
                                                     {1536, 2},
                                                     {2560, 2},
                                                     {3584, 4},
                                                     {1024 * 1023 + 513, 1024},
                                                     {5LL * 1024 * 1024 * 1024, 5LL * 1024 * 1024}})
        EXPECT_EQ(KilobytesFromBytes(bytes), kilobytes) << bytes << " bytes";
}

} // namespace
} // namespace tarvik
