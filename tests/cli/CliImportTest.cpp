// tarvik-cli import and queue, run as a user runs them: a real process on a real profile folder
// and real NZB files.
#include "core/tables/QueueFile.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::ReadFileOrEmpty;

// Copies a fixture from the source tree into a temporary folder, so a run that writes beside the
// NZB (such as --repair) never touches the source tree.
std::filesystem::path copyFixture(const test::TempDir& folder, const std::string& name) {
    auto target = folder / name;
    std::filesystem::copy_file(std::filesystem::path(TARVIK_SOURCE_DIR) / "tests/nzb/data" / name, target);
    return target;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one past each match, so overlapping matches are counted too; for example,
// "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each Profile owns a fresh temporary folder. Every call to run passes it as --profile, so the
// runs of one test share the same tarvik.DAT.
struct Profile {
    test::TempDir folder;
    std::filesystem::path queueFile() const { return folder / "tarvik.DAT"; }

    test::CliResult run(std::vector<std::string> args) const {
        // --profile and its folder go in front of the command, ahead of the command's own
        // arguments.
        args.insert(args.begin(), {"--profile", folder.path().string()});
        return test::RunCli(args);
    }
    QueueTable savedQueue() const {
        QueueTable queue;
        LoadQueueFile(queueFile(), queue);
        return queue;
    }
};

TEST(CliImport, RealShapedNzbFillsTheQueueAndASecondImportAddsNothing) {
    Profile profile;
    test::TempDir files;
    auto nzb = copyFixture(files, "real-shaped.nzb");

    auto first = profile.run({"import", nzb.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The fixture holds three files, and each gets one ": added " line.
    EXPECT_EQ(occurrences(first.out, ": added "), 3u) << first.out;
    EXPECT_TRUE(contains(first.out, "Import Successful!")) << first.out;

    auto queue = profile.savedQueue();
    ASSERT_EQ(queue.count(), 3u);
    // A Segments field is the file's message ids, each ended by CRLF, in exactly the order
    // compared here.
    const char* firstIds[] = {
        "part1of2.abc@news.example\r\npart2of2.abc@news.example\r\n", "single.def@news.example\r\n",
        "third.ghi@news.example\r\nfirst.ghi@news.example\r\nsecond.ghi@news.example\r\n"};
    for (std::size_t i = 0; i < queue.count(); ++i) {
        EXPECT_EQ(queue.at(i).Status, "Enqueued");
        EXPECT_EQ(queue.at(i).Filename, "???");
        EXPECT_EQ(queue.at(i).ImportFile, nzb.string());
        EXPECT_EQ(queue.at(i).Segments, firstIds[i]);
    }
    EXPECT_EQ(queue.at(1).SubjectID, "1071674884");

    // The bytes of the queue file are kept so that, after the repeat import, the test can show it
    // left the queue file byte for byte the same.
    const std::string savedBytes = ReadFileOrEmpty(profile.queueFile());
    auto second = profile.run({"import", nzb.string()});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(occurrences(second.out, ": skipped "), 3u) << second.out;
    EXPECT_TRUE(contains(second.out, "Import Successful!")) << second.out;
    EXPECT_TRUE(contains(second.out, "0 added, 3 skipped")) << second.out;
    EXPECT_EQ(ReadFileOrEmpty(profile.queueFile()), savedBytes);

    auto listing = profile.run({"queue"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    // The listing is a tab-separated header and one row per entry. Size is in KB, and the last
    // column counts segments: 2, 1 and 3, matching the ids above.
    EXPECT_EQ(listing.out, "SubjectID\tSubject\tSize (KB)\tStatus\tFilename\tGroup\tSegments\n"
                           "1071674882\tHoliday \"2003\" - pictures.part1.rar (1/2)\t104\tEnqueued\t???\t"
                           "alt.binaries.pictures\t2\n"
                           "1071674884\tHoliday \"2003\" - pictures.part2.rar (1/1)\t2\tEnqueued\t???\t"
                           "alt.binaries.pictures.holiday\t1\n"
                           "1071674885\tHoliday \"2003\" - pictures.par2 (1/3)\t2\tEnqueued\t???\t"
                           "alt.binaries.pictures\t3\n");
}

// Two NZB files number their files from their first dates (1000, 1002, ..., 1005 and 1004, 1006,
// ..., 1014): the file of the second whose number the first took is queued all the same.
TEST(CliImport, NzbFilesWhoseNumbersOverlapKeepEveryFile) {
    // Builds an NZB whose files all share one date and have one segment each, with message ids
    // made from the name and the file's index.
    auto nzbOf = [](const std::string& name, int date, int files) {
        std::string text = "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
        for (int i = 1; i <= files; ++i)
            text += " <file poster=\"p\" date=\"" + std::to_string(date) + "\" subject=\"" + name + " " +
                    std::to_string(i) +
                    "\">\n  <groups><group>alt.binaries.test</group></groups>\n"
                    "  <segments><segment bytes=\"10\" number=\"1\">" +
                    name + std::to_string(i) + "@x</segment></segments>\n </file>\n";
        return text + "</nzb>\n";
    };
    Profile profile;
    test::TempDir files;
    auto five = files.write("five.nzb", nzbOf("five", 1000, 5));
    auto ten = files.write("ten.nzb", nzbOf("ten", 1004, 10));

    auto first = profile.run({"import", five.string(), ten.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "15 added, 0 skipped")) << first.out;
    // "ten 1" is queued as 1015, one past the highest number ten.nzb otherwise uses, instead of
    // being dropped as a duplicate.
    EXPECT_TRUE(contains(first.out, ": added 1015 \"ten 1\"")) << first.out;
    EXPECT_EQ(profile.savedQueue().count(), 15u);

    // Importing in the reverse order still finds all 15 queued. "ten 1" is recognised under its
    // moved number 1015.
    auto again = profile.run({"import", ten.string(), five.string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "0 added, 15 skipped")) << again.out;
    EXPECT_TRUE(contains(again.out, ": skipped 1015 \"ten 1\" (already queued)")) << again.out;
}

TEST(CliImport, FileThatNeedsRepairIsReportedAndRepairedOnlyWhenAsked) {
    Profile profile;
    test::TempDir files;
    auto nzb = copyFixture(files, "bare-ampersand.nzb");
    const std::string original = ReadFileOrEmpty(nzb);

    auto reported = profile.run({"import", nzb.string()});
    // Without --repair, the run fails with exit code 1 and points to the option. It leaves the NZB
    // unchanged, creates no .org or .tmp file beside it, and writes no queue file.
    EXPECT_EQ(reported.exitCode, 1);
    EXPECT_TRUE(contains(reported.err, "--repair")) << reported.err;
    EXPECT_TRUE(contains(reported.err, "Encoding cancelled!")) << reported.err;
    EXPECT_EQ(ReadFileOrEmpty(nzb), original);
    EXPECT_FALSE(std::filesystem::exists(files / "bare-ampersand.nzb.org"));
    EXPECT_FALSE(std::filesystem::exists(files / "bare-ampersand.nzb.tmp"));
    EXPECT_FALSE(std::filesystem::exists(profile.queueFile())) << "nothing added, nothing saved";

    // --repair rewrites the NZB and keeps the original as .org, but imports nothing. Exit code 1
    // asks for the third run, which imports the repaired file.
    auto repaired = profile.run({"import", "--repair", nzb.string()});
    EXPECT_EQ(repaired.exitCode, 1) << "repaired, not imported yet";
    EXPECT_TRUE(contains(repaired.err, "Encoding complete! Please re-import the file.")) << repaired.err;
    EXPECT_EQ(ReadFileOrEmpty(files / "bare-ampersand.nzb.org"), original);

    auto imported = profile.run({"import", nzb.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    auto queue = profile.savedQueue();
    ASSERT_EQ(queue.count(), 2u);
    // After repair, the ampersand reads as a plain character in the subject and in the message id.
    EXPECT_EQ(queue.at(0).Subject, "Tom & Jerry <1/2>");
    EXPECT_EQ(queue.at(1).Segments, "tom&jerry.part2@news.example\r\n");
}

TEST(CliImport, BadFilesFailWhileGoodOnesAreStillSaved) {
    Profile profile;
    test::TempDir files;
    auto bad = copyFixture(files, "subject-misspelled.nzb");
    auto good = copyFixture(files, "no-segments.nzb");
    // The run goes on past a missing file and a malformed file, still saves the entry of the good
    // one, and exits with 1 because some input failed.
    auto result = profile.run({"import", (files / "absent.nzb").string(), bad.string(), good.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(contains(result.err, "absent.nzb: File not found!")) << result.err;
    EXPECT_EQ(occurrences(result.err + result.out, "Import Failed!"), 1u) << "shown once on a terminal";
    // The error names the misspelled attribute.
    EXPECT_TRUE(contains(result.err, "\"subject\"")) << "the reason: " << result.err;
    ASSERT_EQ(profile.savedQueue().count(), 1u);
    EXPECT_EQ(profile.savedQueue().at(0).Subject, "Nothing posted yet");
}

TEST(CliImport, DamagedQueueFileIsAnErrorAndStaysAsItWas) {
    Profile profile;
    test::TempDir files;
    auto nzb = copyFixture(files, "real-shaped.nzb");
    const std::string damaged = "TRVKQUE this is not a queue";
    profile.folder.write("tarvik.DAT", damaged);
    // Both a command that would write the queue (import) and one that only reads it (queue) exit
    // with 2, name tarvik.DAT, and leave the damaged bytes as they were.
    for (const auto& args :
         {std::vector<std::string>{"import", nzb.string()}, std::vector<std::string>{"queue"}}) {
        auto result = profile.run(args);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_TRUE(contains(result.err, "tarvik.DAT")) << result.err;
        EXPECT_EQ(ReadFileOrEmpty(profile.queueFile()), damaged);
    }
}

TEST(CliImport, UsageErrors) {
    Profile profile;
    for (const auto& args :
         {std::vector<std::string>{"import"}, std::vector<std::string>{"import", "--repair"},
          std::vector<std::string>{"import", "--fix", "x.nzb"}, std::vector<std::string>{"queue", "extra"}}) {
        auto result = profile.run(args);
        EXPECT_EQ(result.exitCode, 2) << args.back();
        EXPECT_FALSE(result.err.empty());
    }
    // On a profile with no entries, queue succeeds and prints only the header line.
    auto empty = profile.run({"queue"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "SubjectID\tSubject\tSize (KB)\tStatus\tFilename\tGroup\tSegments\n");
}

} // namespace
} // namespace tarvik
