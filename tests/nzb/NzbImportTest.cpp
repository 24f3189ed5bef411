// The import of NZB files into a queue table, from real files in a temporary folder.
#include "NzbTestSupport.h"

#include "core/util/Sizes.h"
#include "nzb/NzbImporter.h"
#include "nzb/NzbRepair.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tarvik {
namespace {

using test::CopyFixture;
using test::ReadFileOrEmpty;
using test::TempDir;

// A queue table with the collaborators of one import: no login check, no manager.
struct ImportBench {
    // Declared before importer, which is built from them; members are initialised in declaration
    // order. The two nullptrs leave out the login check and the manager.
    QueueTable queue;
    test::ScriptedPrompter prompter;
    test::RecordingStatusLine status;
    NzbImporter importer{queue, prompter, status, nullptr, nullptr};

    NzbImportReport import(const std::filesystem::path& path) { return importer.ImportNzbFile(path); }
};

// A row standing for one already in the queue; only its identifier and status are set, so
// comparing a whole record against it shows the import left it as it was.
QueueRecord queuedRow(std::string subjectId) {
    QueueRecord row;
    row.SubjectID = std::move(subjectId);
    row.Status = "Complete";
    return row;
}

// The declaration parameter lets a case declare another encoding; the file elements go in as
// given.
std::string nzbWithFiles(const std::string& files,
                         const std::string& declaration = "<?xml version=\"1.0\"?>") {
    return declaration + "\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n" + files + "</nzb>\n";
}

// Date and subject are written into the attributes unescaped, so a case can put a bare & or <
// there and make the file not well-formed.
std::string fileElement(const std::string& date, const std::string& subject, const std::string& inner) {
    return " <file poster=\"p\" date=\"" + date + "\" subject=\"" + subject + "\">\n" + inner + " </file>\n";
}

// The message-id is written as element text unescaped, for the same reason.
std::string segment(const std::string& bytes, const std::string& number, const std::string& id) {
    return "  <segment bytes=\"" + bytes + "\" number=\"" + number + "\">" + id + "</segment>\n";
}

// A single group, enough to satisfy the rule that each file has one.
const std::string oneGroup = "  <groups><group>alt.binaries.test</group></groups>\n";

TEST(NzbImport, RealShapedFileGivesOneEnqueuedRowPerFileInDocumentOrder) {
    TempDir folder;
    auto path = CopyFixture(folder, "real-shaped.nzb");
    ImportBench bench;
    auto report = bench.import(path);

    EXPECT_EQ(report.outcome, NzbImportOutcome::Imported) << report.reason;
    EXPECT_EQ(bench.status.texts, std::vector<std::string>{ImportSuccessfulText});
    EXPECT_TRUE(bench.prompter.messages.empty());
    ASSERT_EQ(bench.queue.count(), 3u);

    QueueRecord first;
    first.SubjectID = "1071674882";
    first.AvailableSegments = 2;
    first.TotalSegments = 2;
    // File size comes from the sum of every segment's bytes, here 102394 + 4501 = 106895.
    first.FileSize = KilobytesFromBytes(102394 + 4501);
    first.Subject = "Holiday \"2003\" - pictures.part1.rar (1/2)";
    first.Progress = 0;
    first.Status = "Enqueued";
    first.Filename = "???";
    first.ImportFile = path.string();
    first.NewsGroups = "alt.binaries.pictures";
    // Message-ids are joined in document order, each followed by CRLF, the last one included.
    first.Segments = "part1of2.abc@news.example\r\npart2of2.abc@news.example\r\n";
    EXPECT_EQ(bench.queue.at(0), first);

    // The second file is numbered from the first date plus the count of files read: D + 2.
    EXPECT_EQ(bench.queue.at(1).SubjectID, "1071674884");
    EXPECT_EQ(bench.queue.at(1).NewsGroups, "alt.binaries.pictures.holiday") << "the first of three groups";
    EXPECT_EQ(bench.queue.at(1).FileSize, 2) << "1536 bytes";
    // Three files read before the third one gives D + 3.
    EXPECT_EQ(bench.queue.at(2).SubjectID, "1071674885");
    EXPECT_EQ(bench.queue.at(2).Segments,
              "third.ghi@news.example\r\nfirst.ghi@news.example\r\nsecond.ghi@news.example\r\n")
        << "document order, not number order";
    EXPECT_EQ(bench.queue.at(2).FileSize, 2) << "2560 bytes: a half rounds to the even neighbour";
    // The report lists the added rows in the same order as the queue.
    ASSERT_EQ(report.added.size(), 3u);
    EXPECT_EQ(report.added[1].SubjectID, "1071674884");
}

// One expected row per fixture; segments is checked against both the available and the total
// count.
struct FixtureCase {
    const char* fixture;
    std::string subjectId;
    std::string subject;
    std::string newsGroups;
    std::int64_t segments;
    std::int64_t fileSize;
    std::string segmentsField;
};

TEST(NzbImport, FixturesGiveTheirRows) {
    // The escapes case expects entities and CDATA decoded and the spaces around the first id kept;
    // the no-segments case gives zero segments yet a size of 1; a lone file whose date is text
    // keeps that text as its identifier.
    const FixtureCase cases[] = {
        {"escapes.nzb", "1200000000", "Tom & Jerry <1/2> caf\xc3\xa9", "alt.binaries.cartoons", 4, 1,
         " spaced.id@news.example \r\ncdata&part.id@news.example\r\namp&id@news.example\r\n"
         "char&ref@news.example\r\n"},
        {"uppercase-file.nzb", "1300000000", "Shouted subject", "alt.binaries.loud", 1, 2,
         "loud@news.example\r\n"},
        {"no-segments.nzb", "1400000000", "Nothing posted yet", "alt.binaries.empty", 0, 1, ""},
        {"date-text-one.nzb", "yesterday", "Only file", "alt.binaries.test", 1, 1, "only@news.example\r\n"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.fixture);
        TempDir folder;
        // A fresh folder and bench for each case, so no case sees the rows of another.
        ImportBench bench;
        auto report = bench.import(CopyFixture(folder, expected.fixture));
        EXPECT_EQ(report.outcome, NzbImportOutcome::Imported) << report.reason;
        ASSERT_EQ(bench.queue.count(), 1u);
        const QueueRecord& row = bench.queue.at(0);
        EXPECT_EQ(row.SubjectID, expected.subjectId);
        EXPECT_EQ(row.Subject, expected.subject);
        EXPECT_EQ(row.NewsGroups, expected.newsGroups);
        EXPECT_EQ(row.AvailableSegments, expected.segments);
        EXPECT_EQ(row.TotalSegments, expected.segments);
        EXPECT_EQ(row.FileSize, expected.fileSize);
        EXPECT_EQ(row.Segments, expected.segmentsField);
    }
}

TEST(NzbImport, ImportingAgainSkipsEveryFileAndStillSucceeds) {
    TempDir folder;
    auto path = CopyFixture(folder, "real-shaped.nzb");
    ImportBench bench;
    bench.import(path);
    // Every file now matches a row by identifier and message-ids, so all three are skipped, yet
    // the outcome is still Imported and the success text is shown again.
    auto again = bench.import(path);
    EXPECT_EQ(again.outcome, NzbImportOutcome::Imported);
    EXPECT_EQ(bench.queue.count(), 3u);
    EXPECT_TRUE(again.added.empty());
    EXPECT_EQ(again.skipped.size(), 3u);
    EXPECT_EQ(bench.status.texts, (std::vector<std::string>{ImportSuccessfulText, ImportSuccessfulText}));
}

// A file is queued already when a row has its identifier and its message-ids; a different file
// whose identifier is taken gets the next free one.
TEST(NzbImport, TakenIdentifiersGiveWayToTheNextFreeOne) {
    const std::string mine = "mine@x\r\n";
    const std::string other = "other@x\r\n";
    auto row = [](std::string subjectId, std::string segments) {
        QueueRecord queued = queuedRow(std::move(subjectId));
        queued.Segments = std::move(segments);
        return queued;
    };
    struct TakenCase {
        const char* what;
        std::string date;
        std::vector<QueueRecord> queued;
        std::string added; // empty: skipped as queued already
    };
    // Each case imports one file dated "date" whose only id is mine@x. A row with other ids holds
    // its number, so the file moves on: 500 → 501, or 503 when 500 to 502 are taken. A row whose
    // list is mine plus more is not the same file. Text identifiers compare without regard to case
    // and move on with a "-n" suffix: "yesterday" → "yesterday-1", and "yesterday-2" when
    // "Yesterday-1" is taken. A row with only "\r\n" as its list counts as another file.
    const TakenCase cases[] = {
        {"free", "500", {row("499", other), row("501", other)}, "500"},
        {"taken by another file", "500", {row("500", other)}, "501"},
        {"the next ones taken too",
         "500",
         {row("500", other), row("501", other), row("502", mine + other)},
         "503"},
        {"the same file", "500", {row("500", mine)}, ""},
        {"the same file under a number it got before", "500", {row("500", other), row("501", mine)}, ""},
        {"the same file among others of its number", "500", {row("500", other), row("500", mine)}, ""},
        {"the same file in other letter case", "Yesterday", {row("YESTERDAY", mine)}, ""},
        {"a text taken by another file", "yesterday", {row("yesterday", other)}, "yesterday-1"},
        {"a text and its next taken",
         "yesterday",
         {row("yesterday", other), row("Yesterday-1", other)},
         "yesterday-2"},
        {"a row from a search", "500", {row("500", "\r\n")}, "501"},
    };
    for (const auto& taken : cases) {
        SCOPED_TRACE(taken.what);
        TempDir folder;
        ImportBench bench;
        // The rows go straight into the table before the import, so they stand for earlier
        // imports.
        for (const auto& queued : taken.queued)
            bench.queue.append(queued);
        auto path = folder.write(
            "one.nzb",
            nzbWithFiles(fileElement(taken.date, "mine", oneGroup + segment("10", "1", "mine@x"))));
        auto report = bench.import(path);
        ASSERT_EQ(report.outcome, NzbImportOutcome::Imported) << report.reason;
        EXPECT_EQ(bench.status.texts, std::vector<std::string>{ImportSuccessfulText});
        // An empty expected identifier means the file was recognised and skipped, leaving the
        // count unchanged.
        if (taken.added.empty()) {
            EXPECT_EQ(bench.queue.count(), taken.queued.size());
            EXPECT_EQ(report.skipped.size(), 1u);
            continue;
        }
        ASSERT_EQ(bench.queue.count(), taken.queued.size() + 1);
        EXPECT_EQ(bench.queue.at(taken.queued.size()).SubjectID, taken.added);
        ASSERT_EQ(report.added.size(), 1u);
        EXPECT_EQ(report.added[0].SubjectID, taken.added);
    }
}

// Numbered from their first dates, a 5-file NZB (1000, 1002, ..., 1005) and a 10-file NZB (1004,
// 1006, ..., 1014) share 1004: both files are queued, and importing either again adds nothing.
TEST(NzbImport, TwoNzbFilesWhoseNumbersOverlapKeepEveryFile) {
    // All files of one NZB share one date and differ in subject and id, so only the numbering
    // separates their identifiers.
    auto nzbOf = [](const std::string& name, const std::string& date, int files) {
        std::string text;
        for (int i = 1; i <= files; ++i)
            text += fileElement(date, name + " " + std::to_string(i),
                                oneGroup + segment("10", "1", name + std::to_string(i) + "@x"));
        return nzbWithFiles(text);
    };
    TempDir folder;
    auto five = folder.write("five.nzb", nzbOf("five", "1000", 5));
    auto ten = folder.write("ten.nzb", nzbOf("ten", "1004", 10));
    ImportBench bench;
    EXPECT_EQ(bench.import(five).added.size(), 5u);
    auto report = bench.import(ten);
    EXPECT_EQ(report.added.size(), 10u);
    EXPECT_TRUE(report.skipped.empty());
    ASSERT_EQ(bench.queue.count(), 15u);
    std::vector<std::string> ids;
    for (const auto& row : bench.queue.rows())
        ids.push_back(row.record.SubjectID);
    // Only the file whose number was taken moves, past the numbers that the other files of its NZB
    // take.
    EXPECT_EQ(ids, (std::vector<std::string>{"1000", "1002", "1003", "1004", "1005", "1015", "1006", "1007",
                                             "1008", "1009", "1010", "1011", "1012", "1013", "1014"}));
    // Row 5 is the first row from ten.nzb, the only one moved to 1015.
    EXPECT_EQ(bench.queue.at(5).Subject, "ten 1");

    for (const auto& again : {ten, five}) {
        SCOPED_TRACE(again.filename().string());
        report = bench.import(again);
        EXPECT_EQ(report.outcome, NzbImportOutcome::Imported);
        EXPECT_TRUE(report.added.empty());
        EXPECT_EQ(bench.queue.count(), 15u);
    }
    // The report is from the last import, five.nzb, whose five files are all skipped.
    EXPECT_EQ(report.skipped.size(), 5u);
}

TEST(NzbImport, FileSizesRoundHalvesToEvenAndAddUpBeyondTwoGigabytes) {
    struct SizeCase {
        std::string segments;
        std::int64_t fileSize;
    };
    // Sizes in kilobytes from the summed bytes: 1535 is 1.499 → 1, 1536 is 1.5 → 2, 2560 is 2.5 →
    // 2, 3584 is 3.5 → 4; 100 bytes still gives 1. 4,000,001,024 bytes is exactly 3,906,251, a sum
    // beyond 2^31 that needs 64 bits.
    const SizeCase cases[] = {
        {segment("100", "1", "a@x"), 1},
        {segment("1000", "1", "a@x") + segment("535", "2", "b@x"), 1},
        {segment("1000", "1", "a@x") + segment("536", "2", "b@x"), 2},
        {segment("2560", "1", "a@x"), 2},
        {segment("3584", "1", "a@x"), 4},
        {segment("2000000000", "1", "a@x") + segment("2000000000", "2", "b@x") + segment("1024", "3", "c@x"),
         3906251},
        {segment("5000000000", "1", "a@x"), 4882812}, // 4882812.5
    };
    std::string files;
    // All cases sit in one NZB, so row i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files += fileElement("1000", "file " + std::to_string(i), oneGroup + cases[i].segments);
    TempDir folder;
    ImportBench bench;
    auto report = bench.import(folder.write("sizes.nzb", nzbWithFiles(files)));
    ASSERT_EQ(report.outcome, NzbImportOutcome::Imported) << report.reason;
    ASSERT_EQ(bench.queue.count(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(bench.queue.at(i).FileSize, cases[i].fileSize) << bench.queue.at(i).Subject;
}

// Well-formed files that the import cannot use: "Import Failed!" and the queue as it was.
TEST(NzbImport, UnusableFilesFailAndLeaveTheQueueUnchanged) {
    const std::string goodSegments = segment("10", "1", "a@x");
    struct FailCase {
        const char* what;
        std::string text;
    };
    // 2147483648 is 2^31, one past the largest signed 32-bit value; "12k" and "1x" have
    // non-digits. The last two cases come from fixture files read in place.
    const FailCase cases[] = {
        {"first file without date",
         nzbWithFiles(" <file subject=\"s\">\n" + oneGroup + goodSegments + " </file>\n")},
        {"segment without bytes",
         nzbWithFiles(fileElement("1", "s", oneGroup + "  <segment number=\"1\">a@x</segment>\n"))},
        {"segment without number",
         nzbWithFiles(fileElement("1", "s", oneGroup + "  <segment bytes=\"1\">a@x</segment>\n"))},
        {"number not decimal", nzbWithFiles(fileElement("1", "s", oneGroup + segment("10", "1x", "a@x")))},
        {"number beyond 32 bits",
         nzbWithFiles(fileElement("1", "s", oneGroup + segment("10", "2147483648", "a@x")))},
        {"bytes not decimal", nzbWithFiles(fileElement("1", "s", oneGroup + segment("12k", "1", "a@x")))},
        {"group before the first file", nzbWithFiles(" <group>alt.binaries.test</group>\n" +
                                                     fileElement("1", "s", oneGroup + goodSegments))},
        {"segment before the first file",
         nzbWithFiles(segment("10", "1", "a@x") + fileElement("1", "s", oneGroup))},
        {"group without text",
         nzbWithFiles(fileElement("1", "s", "  <groups><group/></groups>\n" + goodSegments))},
        {"segment without text",
         nzbWithFiles(fileElement("1", "s", oneGroup + "  <segment bytes=\"1\" number=\"1\"></segment>\n"))},
        {"file without group", nzbWithFiles(fileElement("1", "s", goodSegments))},
        {"attribute Subject instead of subject",
         test::ReadFileOrEmpty(test::FixturePath("subject-misspelled.nzb"))},
        {"non-numeric first date with a second file",
         test::ReadFileOrEmpty(test::FixturePath("date-text-two.nzb"))},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.what);
        TempDir folder;
        ImportBench bench;
        // A row queued beforehand shows that a failure leaves existing rows as they were.
        bench.queue.append(queuedRow("42"));
        auto report = bench.import(folder.write("bad.nzb", failing.text));
        EXPECT_EQ(report.outcome, NzbImportOutcome::Failed);
        EXPECT_FALSE(report.reason.empty());
        EXPECT_EQ(bench.prompter.messages, std::vector<std::string>{ImportFailedText});
        EXPECT_EQ(bench.status.texts, std::vector<std::string>{ImportFailedText});
        // Only text the reader rejects is offered the repair; these files are well-formed.
        EXPECT_TRUE(bench.prompter.questions.empty()) << "no repair for a well-formed file";
        ASSERT_EQ(bench.queue.count(), 1u);
        EXPECT_EQ(bench.queue.at(0), queuedRow("42"));
    }
}

TEST(NzbImport, MissingFileFails) {
    TempDir folder;
    ImportBench bench;
    // A path with nothing at it fails and shows the same message as an unusable file.
    auto report = bench.import(folder / "absent.nzb");
    EXPECT_EQ(report.outcome, NzbImportOutcome::Failed);
    EXPECT_EQ(bench.prompter.messages, std::vector<std::string>{ImportFailedText});
    EXPECT_TRUE(bench.queue.empty());
}

// A file that fails while rows are made keeps the rows before it, and never a half-filled row.
TEST(NzbImport, FailureWhileMakingRowsKeepsEarlierRowsOnly) {
    const std::string good = oneGroup + segment("10", "1", "a@x");
    // The second file fails either for lacking a group or for bytes "ten"; the first row stays and
    // the third is never added.
    for (const std::string& badInner : {segment("10", "1", "b@x"), oneGroup + segment("ten", "1", "b@x")}) {
        TempDir folder;
        ImportBench bench;
        auto text = nzbWithFiles(fileElement("500", "first", good) + fileElement("500", "second", badInner) +
                                 fileElement("500", "third", good));
        auto report = bench.import(folder.write("partly.nzb", text));
        EXPECT_EQ(report.outcome, NzbImportOutcome::Failed);
        EXPECT_EQ(bench.status.texts, std::vector<std::string>{ImportFailedText});
        ASSERT_EQ(bench.queue.count(), 1u);
        EXPECT_EQ(bench.queue.at(0).Subject, "first");
        ASSERT_EQ(report.added.size(), 1u);
    }
}

// A refused login check ends the import before anything else: one check, one message, no status
// text, no touch on the manager and no rows.
TEST(NzbImport, FailedLoginCheckShowsItsMessageAndDoesNothingElse) {
    TempDir folder;
    ImportBench bench;
    test::FixedLoginCheck login(false);
    auto manager = std::make_shared<test::RecordingManagerHold>();
    NzbImporter importer(bench.queue, bench.prompter, bench.status, &login, manager);
    auto report = importer.ImportNzbFile(CopyFixture(folder, "real-shaped.nzb"));
    EXPECT_EQ(report.outcome, NzbImportOutcome::NotAuthenticated);
    EXPECT_EQ(login.calls, 1);
    EXPECT_EQ(bench.prompter.messages, std::vector<std::string>{NotAuthenticatedMessage});
    EXPECT_TRUE(bench.status.texts.empty());
    EXPECT_TRUE(manager->log.empty());
    EXPECT_TRUE(bench.queue.empty());

    test::FixedLoginCheck accepted(true);
    // The same queue with an accepting check imports the fixture already copied into the folder.
    NzbImporter guarded(bench.queue, bench.prompter, bench.status, &accepted, manager);
    EXPECT_EQ(guarded.ImportNzbFile(folder / "real-shaped.nzb").outcome, NzbImportOutcome::Imported);
    EXPECT_EQ(bench.queue.count(), 3u);
}

// The manager is held while rows are added and while the repair asks, and released on every way out.
TEST(NzbImport, ManagerIsHeldThroughoutAndReleasedOnEveryOutcome) {
    // Writes "question" into the manager's own log, so holds, questions and releases appear there
    // in the order they happened.
    struct LoggingPrompter : test::ScriptedPrompter {
        explicit LoggingPrompter(std::vector<std::string>& log) : log_(log) {}
        bool askYesNo(const std::string& text, const std::string& caption) override {
            log_.push_back("question");
            return ScriptedPrompter::askYesNo(text, caption);
        }
        std::vector<std::string>& log_;
    };
    // Records whether the manager was held at every insert; one insert without the hold turns
    // heldAtEveryInsert false for good.
    struct RowWatcher : TableObserver {
        explicit RowWatcher(const test::RecordingManagerHold& manager) : manager_(manager) {}
        void beforeInsert(std::size_t, std::size_t) override { heldAtEveryInsert &= manager_.held; }
        void afterInsert() override {}
        void beforeRemove(std::size_t, std::size_t) override {}
        void afterRemove() override {}
        void rowChanged(std::size_t, std::size_t) override {}
        void beforeReset() override {}
        void afterReset() override {}
        const test::RecordingManagerHold& manager_;
        bool heldAtEveryInsert = true;
    };
    TempDir folder;
    // One fixture that imports, one that fails as well-formed but unusable, and one the reader
    // rejects, which is the only one that asks the repair question.
    for (const char* fixture : {"real-shaped.nzb", "date-text-two.nzb", "bare-ampersand.nzb"}) {
        SCOPED_TRACE(fixture);
        auto manager = std::make_shared<test::RecordingManagerHold>();
        LoggingPrompter prompter(manager->log);
        test::RecordingStatusLine status;
        QueueTable queue;
        RowWatcher watcher(*manager);
        queue.addObserver(&watcher);
        NzbImporter importer(queue, prompter, status, nullptr, manager);
        importer.ImportNzbFile(CopyFixture(folder, fixture));
        EXPECT_TRUE(watcher.heldAtEveryInsert);
        EXPECT_FALSE(manager->held);
        auto expected = std::string(fixture) == "bare-ampersand.nzb"
                            ? std::vector<std::string>{"hold", "question", "release"}
                            : std::vector<std::string>{"hold", "release"};
        EXPECT_EQ(manager->log, expected);
    }

    // Held by someone else already: not held twice, and released at the end all the same.
    auto manager = std::make_shared<test::RecordingManagerHold>();
    manager->held = true;
    ImportBench bench;
    NzbImporter importer(bench.queue, bench.prompter, bench.status, nullptr, manager);
    importer.ImportNzbFile(folder / "real-shaped.nzb");
    EXPECT_EQ(manager->log, std::vector<std::string>{"release"});
}

// The repair's question runs the window's event loop, where a manager that ends is forgotten by the
// window: the import still releases it, and it goes only once the import is done with it.
TEST(NzbImport, AManagerForgottenWhileTheRepairAsksIsReleasedBeforeItGoes) {
    std::vector<std::string> log;
    // Logs hold, release and its own destruction, so the log shows whether it outlived the import.
    struct EndingManager : ManagerHold {
        explicit EndingManager(std::vector<std::string>& events) : events_(events) {}
        ~EndingManager() override { events_.push_back("freed"); }
        void Hold() override {
            held_ = true;
            events_.push_back("hold");
        }
        void Release() override {
            held_ = false;
            events_.push_back("release");
        }
        bool IsHeld() const override { return held_; }
        std::vector<std::string>& events_;
        bool held_ = false;
    };
    // Runs forget before answering, standing for the window dropping the manager while the
    // question is open.
    struct ForgettingPrompter : test::ScriptedPrompter {
        bool askYesNo(const std::string& text, const std::string& caption) override {
            forget();
            return ScriptedPrompter::askYesNo(text, caption);
        }
        std::function<void()> forget;
    };
    TempDir folder;
    auto window = std::make_shared<EndingManager>(log);
    ForgettingPrompter prompter;
    // Drops the test's own pointer; the expected log needs the object to last from here until the
    // import has released it.
    prompter.forget = [&] {
        log.push_back("forgotten");
        window.reset();
    };
    test::RecordingStatusLine status;
    QueueTable queue;
    {
        NzbImporter importer(queue, prompter, status, nullptr, window);
        EXPECT_EQ(importer.ImportNzbFile(CopyFixture(folder, "bare-ampersand.nzb")).outcome,
                  NzbImportOutcome::RepairDeclined);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"hold", "forgotten", "release", "freed"}));
}

// Text that pugixml would accept but a conforming XML reader rejects, and text it rejects itself:
// all of it goes to the repair, never to "Import Failed!".
TEST(NzbImport, FilesThatAreNotWellFormedGoToTheRepair) {
    const std::string goodSegments = oneGroup + segment("10", "1", "a@x");
    struct BrokenCase {
        const char* what;
        std::string text;
    };
    // Each of these is rejected by the reader, so every case must reach the repair question rather
    // than the failure message.
    const BrokenCase cases[] = {
        {"bare & in an attribute", nzbWithFiles(fileElement("1", "Tom & Jerry", goodSegments))},
        {"bare & in a message-id",
         nzbWithFiles(fileElement("1", "s", oneGroup + segment("1", "1", "a&b@x")))},
        {"< in an attribute", nzbWithFiles(fileElement("1", "part <1/2", goodSegments))},
        {"byte that is no UTF-8", nzbWithFiles(fileElement("1", "caf\xe9", goodSegments))},
        {"unclosed element", "<nzb><file subject=\"s\" date=\"1\"></nzb>"},
        {"empty file", ""},
        // The reader fails before the walk could find the missing subject.
        {"bare & and no subject",
         nzbWithFiles(" <file poster=\"A & B\" date=\"1\">\n" + goodSegments + " </file>\n")},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.what);
        TempDir folder;
        ImportBench bench;
        auto path = folder.write("broken.nzb", broken.text);
        auto report = bench.import(path);
        // The bench prompter declines by default, as the expected outcome and the cancelled
        // message show.
        EXPECT_EQ(report.outcome, NzbImportOutcome::RepairDeclined) << report.reason;
        EXPECT_EQ(bench.prompter.questions, std::vector<std::string>{EncodePromptText});
        EXPECT_EQ(bench.prompter.messages, std::vector<std::string>{EncodingCancelledText});
        // The messages come from the repair, so the import sets no status text.
        EXPECT_TRUE(bench.status.texts.empty()) << "no status text of the import's own";
        EXPECT_TRUE(bench.queue.empty());
        // A declined repair leaves the file byte for byte as it was and no temporary or backup
        // file behind.
        EXPECT_EQ(ReadFileOrEmpty(path), broken.text);
        EXPECT_FALSE(std::filesystem::exists(folder / "broken.nzb.tmp"));
        EXPECT_FALSE(std::filesystem::exists(folder / "broken.nzb.org"));
    }
}

TEST(NzbImport, WellFormedTextThatLooksOddImports) {
    const std::string goodSegments = oneGroup + segment("10", "1", "a@x");
    struct OddCase {
        const char* what;
        std::string text;
        std::string subject;
    };
    // An undeclared entity stays as written; a declared latin-1 byte 0xE9 becomes UTF-8 C3 A9; the
    // byte-order mark is skipped; > is allowed in attributes; &#84; and &#x6f; give T and o.
    const OddCase cases[] = {
        {"undeclared entity kept as written", nzbWithFiles(fileElement("1", "AT&T; &nbsp;", goodSegments)),
         "AT&T; &nbsp;"},
        {"latin-1 declared",
         nzbWithFiles(fileElement("1", "caf\xe9", goodSegments),
                      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
         "caf\xc3\xa9"},
        {"byte-order mark", "\xef\xbb\xbf" + nzbWithFiles(fileElement("1", "bom", goodSegments)), "bom"},
        {"> in an attribute", nzbWithFiles(fileElement("1", "a > b", goodSegments)), "a > b"},
        {"character references", nzbWithFiles(fileElement("1", "&#84;&#x6f;m", goodSegments)), "Tom"},
    };
    for (const auto& odd : cases) {
        SCOPED_TRACE(odd.what);
        TempDir folder;
        ImportBench bench;
        auto report = bench.import(folder.write("odd.nzb", odd.text));
        EXPECT_EQ(report.outcome, NzbImportOutcome::Imported) << report.reason;
        ASSERT_EQ(bench.queue.count(), 1u);
        EXPECT_EQ(bench.queue.at(0).Subject, odd.subject);
    }
}

TEST(NzbImport, RepairedFileImportsOnTheNextTry) {
    TempDir folder;
    auto path = CopyFixture(folder, "bare-ampersand.nzb");
    const std::string original = ReadFileOrEmpty(path);
    ImportBench bench;
    // The scripted answer yes accepts the repair.
    bench.prompter = test::ScriptedPrompter({true});

    auto first = bench.import(path);
    // The repair only rewrites the file: the queue stays empty and the original is kept beside it
    // as .org.
    EXPECT_EQ(first.outcome, NzbImportOutcome::Repaired);
    EXPECT_EQ(bench.prompter.messages, std::vector<std::string>{EncodingCompleteText});
    EXPECT_TRUE(bench.queue.empty()) << "the repair does not import";
    EXPECT_EQ(ReadFileOrEmpty(folder / "bare-ampersand.nzb.org"), original);

    auto second = bench.import(path);
    EXPECT_EQ(second.outcome, NzbImportOutcome::Imported) << second.reason;
    ASSERT_EQ(bench.queue.count(), 2u);
    EXPECT_EQ(bench.queue.at(0).Subject, "Tom & Jerry <1/2>");
    EXPECT_EQ(bench.queue.at(1).Subject, "Tom & Jerry <2/2>");
    EXPECT_EQ(bench.queue.at(0).Segments, "tom&jerry.part1@news.example\r\n");
    EXPECT_EQ(bench.queue.at(1).SubjectID, "1500000002");
    // Still one question: the repaired file is well-formed, so the second import asks nothing.
    EXPECT_EQ(bench.prompter.questions.size(), 1u);
}

TEST(NzbImport, RepairThatCannotWriteReportsTheErrorAndReleasesTheManager) {
    TempDir folder;
    auto path = CopyFixture(folder, "bare-ampersand.nzb");
    // A folder where the temporary file would go makes the repair's write fail.
    std::filesystem::create_directory(folder / "bare-ampersand.nzb.tmp");
    ImportBench bench;
    bench.prompter = test::ScriptedPrompter({true});
    auto manager = std::make_shared<test::RecordingManagerHold>();
    NzbImporter importer(bench.queue, bench.prompter, bench.status, nullptr, manager);
    auto report = importer.ImportNzbFile(path);
    EXPECT_EQ(report.outcome, NzbImportOutcome::RepairFailed);
    ASSERT_EQ(bench.prompter.messages.size(), 1u);
    // The error message names the temporary file it could not write.
    EXPECT_NE(bench.prompter.messages[0].find("bare-ampersand.nzb.tmp"), std::string::npos);
    EXPECT_FALSE(manager->held);
    // On failure no backup is made and the original file is left untouched.
    EXPECT_FALSE(std::filesystem::exists(folder / "bare-ampersand.nzb.org"));
    EXPECT_EQ(ReadFileOrEmpty(path), ReadFileOrEmpty(test::FixturePath("bare-ampersand.nzb")));
}

} // namespace
} // namespace tarvik
