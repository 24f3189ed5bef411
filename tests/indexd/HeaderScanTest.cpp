// tarvik-indexd scan against a news server that serves crafted overviews and fails on request:
// how headers become posted files, what is skipped and counted, and how a scan that stops or is
// killed resumes.
#include "IndexFileEdit.h"
#include "ScanFixture.h"
#include "StoreFixture.h"

#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// The test's own environment, handed to every program started with posix_spawn.
extern char** environ;

namespace tarvik {
namespace {

// The group that most tests post to. The side-by-side tests derive further group names from it by
// adding a suffix.
const std::string kGroup = "alt.binaries.scan";
// The Date header used when a test gives none. Searches show it reformatted without its zone, and
// the first test depends on that form.
const std::string kDate = "Sun, 13 Dec 2026 12:00:00 +0000";

// The text after the article number: Subject, From, Date, Message-ID, References, Bytes, Lines, Xref.
std::string fields(const std::string& subject, const std::string& messageId, int bytes = 1000,
                   const std::string& from = "poster <p@example>", const std::string& date = kDate,
                   const std::string& xref = "") {
    // The empty field between the message-id and the byte count is References, and Lines is always
    // 10. An Xref value gets its "Xref: test.server " prefix only when one is given. For example,
    // fields("s", "<m@x>") gives "s\tposter <p@example>\t<date>\t<m@x>\t\t1000\t10\t", which has
    // an empty last field.
    return subject + "\t" + from + "\t" + date + "\t" + messageId + "\t\t" + std::to_string(bytes) +
           "\t10\t" + (xref.empty() ? "" : "Xref: test.server " + xref);
}

// Builds on the scan fixture. Each test fills one NNTP server with overview lines, runs
// tarvik-indexd scan against it, and checks the scan's report and what a search of the index then
// returns.
class HeaderScan : public test::ScanFixture {
protected:
    // The HOST:PORT form that scan takes after --server.
    std::string address() const { return news.host() + ":" + std::to_string(news.port()); }
    // Scans the test's own news server. A non-null `on` sends the scan to that index server
    // instead of the fixture's default one.
    test::CliResult scanNews(std::vector<std::string> args, test::IndexServer* on = nullptr) {
        return scan(address(), std::move(args), on);
    }
    // Keeps the whole answer in `last`, so callers can read its records and body afterwards. A
    // count other than one is recorded as a test failure and gives nullptr, so the callers' checks
    // inside `if` are skipped.
    const SearchAnswerRecord* only(const std::string& words) {
        last = search(words);
        EXPECT_EQ(last.records.size(), 1u) << words;
        return last.records.size() == 1 ? &last.records[0] : nullptr;
    }

    // The identifier given last, as years of scans leave it.
    void setLastFileId(std::int64_t id) {
        // Moves the file-identifier counter of the store. For SQLite it rewrites the AUTOINCREMENT
        // row of the files table. For the other store it sets the file_ids sequence, so the next
        // identifier given is id + 1.
        if (GetParam() == test::StoreKind::Sqlite)
            changeIndexFile(service.databaseFile(), "UPDATE sqlite_sequence SET seq = " + std::to_string(id) +
                                                        " WHERE name = 'files'");
        else
            service.postgres()->execute("SELECT setval('file_ids', " + std::to_string(id) + ")");
    }

    // A fresh NNTP server for each test. The tests add, hide, expire and drop overview lines on
    // it, and read back the commands it received.
    test::NntpTestServer news;
    // The answer of the latest only() call.
    test::Found last;
};

// GetParam() in these tests yields a test::StoreKind, which setLastFileId compares with Sqlite.
TARVIK_ON_EVERY_STORE(HeaderScan);

// Index files as earlier releases of the service left them.
using HeaderScanOfAnOlderFile = HeaderScan;
// These tests run on SQLite only, because they change the index file directly with SQL through
// changeIndexFile.
INSTANTIATE_TEST_SUITE_P(Sqlite, HeaderScanOfAnOlderFile, ::testing::Values(test::StoreKind::Sqlite),
                         test::StoreName);

TEST_P(HeaderScan, HeadersBecomePostedFilesAndDamagedOnesAreSkippedAndCounted) {
    const struct {
        std::string fields;
    } lines[] = {
        // 1, 2: the second part arrives first; the file's date is its first part's.
        {fields("\"good.one.bin\" yEnc (2/2)", "<g2@x>", 700, "poster <p@example>",
                "Mon, 14 Dec 2026 00:00:00 +0000")},
        {fields("\"good.one.bin\" yEnc (1/2)", "<g1@x>", 800)},
        // 3, 4: zero-padded counters and a size after them; part 2 never came.
        {fields("[1/3] - \"setfile.rar\" yEnc (01/03) 123456", "<s1@x>", 100, "B <b@example>")},
        {fields("[1/3] - \"setfile.rar\" yEnc (03/03) 123456", "<s3@x>", 50, "B <b@example>")},
        {fields("plainname.zip (1/1)", "<p1@x>")},                   // 5: no "yEnc"
        {fields("[x] \"we\"ird [name].bin\" yEnc (1/1)", "<w1@x>")}, // 6: quotes, brackets
        {fields("\"caf\xe9 m\xfcsli.bin\" yEnc (1/1)", "<c1@x>")},   // 7: Latin-1
        {fields("\"ctl\x01name.bin\" yEnc (1/1)", "<t1@x>")},        // 8: a control character
        {fields("\"nfo.txt\" yEnc (0/5)", "<b1@x>")},                // 9-12: bad counters
        {fields("\"over.bin\" yEnc (6/5)", "<b2@x>")},
        {fields("\"none.bin\" yEnc (1/0)", "<b3@x>")},
        {fields("\"huge.bin\" yEnc (1/99999999999)", "<b4@x>")},
        {fields("Re: hello there", "<r1@x>")},    // 13: not a binary post
        {fields("\"nomid.bin\" yEnc (1/1)", "")}, // 14-15: missing headers
        {"\"short.bin\" yEnc (1/1)"},
        {fields("\"good.one.bin\" yEnc (1/2)", "<o1@x>", 900, "other <o@example>")}, // 16: other poster
        {fields("\"cross.bin\" yEnc (1/1)", "<x1@x>", 10, "p", kDate,
                "alt.binaries.other:3 alt.binaries.scan:17")},        // 17: cross-posted
        {fields("\"good.one.bin\" yEnc (2/2)", "<g2-again@x>", 700)}, // 18: a part again
        {fields("\"spaced.bin\" yEnc (1/1)", "<bad id@x>")},          // 19: not a message-id
    };
    // Articles are numbered 1 to 19 in the order of the table, so the numbers in the table's
    // comments are the article numbers.
    std::int64_t number = 0;
    for (const auto& line : lines)
        news.addOverview(kGroup, ++number, line.fields);

    auto scanned = scanNews({kGroup});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;
    EXPECT_NE(
        scanned.out.find("alt.binaries.scan: 19 headers, 11 binary parts, 10 new segments, 1 already "
                         "indexed; 8 new files, 0 grown; skipped 1 without a part counter, 4 with a bad "
                         "counter, 3 malformed; expired 0 segments, 0 files; read up to article 19"),
        std::string::npos)
        << scanned.out;

    auto good = search("good.one.bin");
    ASSERT_EQ(good.records.size(), 2u);
    // The order of the two records is not fixed, so the poster picks which one is which. The
    // second line then takes whichever record is not at the same address as `mine`.
    auto& mine = good.records[0].Poster == "poster <p@example>" ? good.records[0] : good.records[1];
    auto& other = &mine == &good.records[0] ? good.records[1] : good.records[0];
    EXPECT_EQ(mine.Subject, "\"good.one.bin\" yEnc (1/2)");
    EXPECT_EQ(mine.AvailableSegments, 2);
    EXPECT_EQ(mine.TotalSegments, 2);
    // 1500 is part 1's 800 bytes plus part 2's 700. The date is part 1's default date, although
    // part 2 came first with a later one.
    EXPECT_EQ(mine.Size, 1500);
    EXPECT_EQ(mine.Date, "2026-12-13 12:00:00");
    // Message-ids come back without angle brackets and in part order, not in arrival order.
    EXPECT_EQ(messageIds(mine.SubjectID), (std::vector<std::string>{"g1@x", "g2@x"}));
    EXPECT_EQ(other.Poster, "other <o@example>");
    EXPECT_EQ(other.AvailableSegments, 1);
    EXPECT_EQ(other.TotalSegments, 2);

    // A file keeps the subject of its first part. It counts 2 of 3 segments because part 2 never
    // came. Its size is 100 + 50 = 150.
    if (auto set = only("setfile")) {
        EXPECT_EQ(set->Subject, "[1/3] - \"setfile.rar\" yEnc (01/03) 123456");
        EXPECT_EQ(set->AvailableSegments, 2);
        EXPECT_EQ(set->TotalSegments, 3);
        EXPECT_EQ(set->Size, 150);
        EXPECT_EQ(messageIds(set->SubjectID), (std::vector<std::string>{"s1@x", "s3@x"}));
    }
    EXPECT_NE(only("plainname.zip"), nullptr);
    if (auto weird = only("ird name")) {
        EXPECT_EQ(weird->Subject, "[x] \"we\"ird [name].bin\" yEnc (1/1)");
    }
    // The Latin-1 bytes of the header are stored and searched as UTF-8.
    if (auto latin = only("m\xc3\xbcsli")) {
        EXPECT_EQ(latin->Subject, "\"caf\xc3\xa9 m\xc3\xbcsli.bin\" yEnc (1/1)");
    }
    // The control byte in the subject comes back as a space.
    if (auto control = only("ctl")) {
        EXPECT_EQ(control->Subject, "\"ctl name.bin\" yEnc (1/1)");
    }
    // Newsgroups names only the scanned group, while the raw answer body still carries both groups
    // from the Xref.
    if (only("cross.bin")) {
        EXPECT_EQ(last.records[0].Newsgroups, kGroup);
        // The length 39 must be given explicitly, because the string holds NULs that would
        // otherwise end it at the first one. It is 17 + 1 for the first name, 18 + 1 for the
        // second, and 2 more NULs.
        EXPECT_NE(last.body.find(std::string("alt.binaries.scan\0alt.binaries.other\0\0\0", 39)),
                  std::string::npos);
    }
    for (const char* skipped : {"nfo", "over", "none", "huge", "hello", "nomid", "short", "spaced"})
        EXPECT_TRUE(search(skipped).records.empty()) << skipped;
}

// Shows that a later scan starts after the stored mark. It also shows that articles below the
// server's new low mark take their segments, and files left with none, out of the index.
TEST_P(HeaderScan, LaterScansAddOnlyTheNewAndExpiredSegmentsGo) {
    news.addOverview(kGroup, 1, fields("\"lonely.bin\" yEnc (1/1)", "<l1@x>"));
    news.addOverview(kGroup, 2, fields("\"growing.bin\" yEnc (1/3)", "<gr1@x>"));
    news.addOverview(kGroup, 3, fields("\"growing.bin\" yEnc (2/3)", "<gr2@x>"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);
    auto before = only("growing");
    ASSERT_NE(before, nullptr);
    // The identifier is kept so that later checks can show the file stays the same row as it grows
    // and shrinks.
    auto id = before->SubjectID;
    EXPECT_EQ(before->AvailableSegments, 2);

    news.addOverview(kGroup, 4, fields("\"growing.bin\" yEnc (3/3)", "<gr3@x>"));
    news.resetCounters();
    auto again = scanNews({kGroup});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(
                  ": 1 headers, 1 binary parts, 1 new segments, 0 already indexed; 0 new files, 1 grown"),
              std::string::npos)
        << again.out;
    // The exact list of commands shows that only article 4 is asked for, right after the stored
    // mark of 3. No header is read again.
    EXPECT_EQ(news.commands(), (std::vector<std::string>{"MODE READER", "CAPABILITIES", "LIST OVERVIEW.FMT",
                                                         "GROUP " + kGroup, "OVER 4-4"}));
    if (auto grown = only("growing")) {
        EXPECT_EQ(grown->SubjectID, id);
        EXPECT_EQ(grown->AvailableSegments, 3);
        EXPECT_EQ(messageIds(id), (std::vector<std::string>{"gr1@x", "gr2@x", "gr3@x"}));
    }

    // Articles 1 and 2 expire: the lonely file has nothing left, the growing one loses its first part.
    news.expireOverview(kGroup, 3);
    auto expired = scanNews({kGroup});
    ASSERT_EQ(expired.exitCode, 0);
    EXPECT_NE(expired.out.find("expired 2 segments, 1 files"), std::string::npos) << expired.out;
    EXPECT_TRUE(search("lonely").records.empty());
    if (auto shrunk = only("growing")) {
        EXPECT_EQ(shrunk->SubjectID, id);
        EXPECT_EQ(shrunk->AvailableSegments, 2);
        EXPECT_EQ(shrunk->TotalSegments, 3);
        EXPECT_EQ(messageIds(id), (std::vector<std::string>{"gr2@x", "gr3@x"}));
    }
}

// A segment known from two servers stays while either of them still has it. A file goes only when
// it has no segment left.
TEST_P(HeaderScan, AFileStaysWhileAnyScannedServerStillHasItsArticles) {
    // The same posts on a second server under other article numbers; one file only on the first.
    test::NntpTestServer second;
    const std::string secondAddress = second.host() + ":" + std::to_string(second.port());
    news.addOverview(kGroup, 1, fields("\"shared.bin\" yEnc (1/2)", "<sh1@x>"));
    news.addOverview(kGroup, 2, fields("\"shared.bin\" yEnc (2/2)", "<sh2@x>"));
    news.addOverview(kGroup, 3, fields("\"firstonly.bin\" yEnc (1/1)", "<fo1@x>"));
    second.addOverview(kGroup, 500, fields("\"shared.bin\" yEnc (1/2)", "<sh1@x>"));
    second.addOverview(kGroup, 501, fields("\"shared.bin\" yEnc (2/2)", "<sh2@x>"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);
    auto again = scan(secondAddress, {kGroup});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    // The second server's numbers differ, but its two message-ids match segments already stored,
    // so no file is made twice.
    EXPECT_NE(again.out.find("2 already indexed; 0 new files"), std::string::npos) << again.out;
    auto shared = only("shared");
    ASSERT_NE(shared, nullptr);
    const auto id = shared->SubjectID;

    // The first server lets everything go: the shared file stays, whole, under its identifier.
    news.expireOverview(kGroup, 100);
    auto expired = scanNews({kGroup});
    ASSERT_EQ(expired.exitCode, 0) << expired.out << expired.err;
    // Only firstonly's segment is counted as expired. The shared segments still have a source on
    // the second server.
    EXPECT_NE(expired.out.find("expired 1 segments, 1 files"), std::string::npos) << expired.out;
    EXPECT_TRUE(search("firstonly").records.empty());
    if (auto kept = only("shared")) {
        EXPECT_EQ(kept->SubjectID, id);
        EXPECT_EQ(kept->AvailableSegments, 2);
        EXPECT_EQ(messageIds(id), (std::vector<std::string>{"sh1@x", "sh2@x"}));
    }

    // Then the second one lets its first part go, then the rest.
    second.expireOverview(kGroup, 501);
    auto partly = scan(secondAddress, {kGroup});
    EXPECT_NE(partly.out.find("expired 1 segments, 0 files"), std::string::npos) << partly.out;
    if (only("shared")) {
        EXPECT_EQ(messageIds(id), (std::vector<std::string>{"sh2@x"}));
    }
    second.expireOverview(kGroup, 600);
    auto gone = scan(secondAddress, {kGroup});
    EXPECT_NE(gone.out.find("expired 1 segments, 1 files"), std::string::npos) << gone.out;
    EXPECT_TRUE(search("shared").records.empty());
}

// Covers two cases. A high mark slightly below the stored one is waited out without reading again.
// A renumbered group, where the stored number now carries another message-id, is read again from
// its start.
TEST_P(HeaderScan, AHighWaterMarkALittleBelowOursIsWaitedOutAndARenumberedGroupIsReadAgain) {
    // Each post is a one-part file named after `name` and its article number. Its message-id is
    // derived the same way, so "lag" 7 gets <lag7@x>.
    auto post = [&](test::NntpTestServer& server, const std::string& name, std::int64_t number) {
        server.addOverview(kGroup, number,
                           fields("\"" + name + "-" + std::to_string(number) + ".bin\" yEnc (1/1)",
                                  "<" + name + std::to_string(number) + "@x>"));
    };
    for (int n = 1; n <= 10; ++n)
        post(news, "lag", n);
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);

    // A frontend that lags reports 8 after 10: nothing is read again, one article is compared.
    news.hideOverviewAbove(kGroup, 8);
    post(news, "lag", 11);
    news.resetCounters();
    auto lagging = scanNews({kGroup});
    ASSERT_EQ(lagging.exitCode, 0) << lagging.out << lagging.err;
    EXPECT_NE(lagging.out.find(": 0 headers, "), std::string::npos) << lagging.out;
    EXPECT_NE(lagging.out.find("read up to article 10 "), std::string::npos) << lagging.out;
    EXPECT_EQ(news.commands(), (std::vector<std::string>{"MODE READER", "CAPABILITIES", "LIST OVERVIEW.FMT",
                                                         "GROUP " + kGroup, "OVER 8-8"}));

    // Caught up again: only the new article is read.
    news.hideOverviewAbove(kGroup, 0);
    news.resetCounters();
    auto caughtUp = scanNews({kGroup});
    EXPECT_NE(caughtUp.out.find(": 1 headers, "), std::string::npos) << caughtUp.out;
    EXPECT_EQ(search("lag").records.size(), 11u);

    // Renumbered: the numbers carry other message-ids; the group is read again from its start,
    // and what the server no longer has goes at the next scan.
    news.clearOverview(kGroup);
    for (int n = 1; n <= 3; ++n)
        post(news, "renumbered", n);
    // Article 4 carries a message-id stored before, so it counts as already indexed, while
    // articles 1–3 are new.
    news.addOverview(kGroup, 4, fields("\"lag-7.bin\" yEnc (1/1)", "<lag7@x>"));
    auto renumbered = scanNews({kGroup});
    ASSERT_EQ(renumbered.exitCode, 0) << renumbered.out << renumbered.err;
    EXPECT_NE(renumbered.out.find(": 4 headers, 4 binary parts, 3 new segments, 1 already indexed"),
              std::string::npos)
        << renumbered.out;
    EXPECT_EQ(search("renumbered").records.size(), 3u);
    auto next = scanNews({kGroup});
    // The ten lag files other than lag-7 are no longer on the server. Each had one segment, hence
    // 10 and 10.
    EXPECT_NE(next.out.find("expired 10 segments, 10 files"), std::string::npos) << next.out;
    if (only("lag")) {
        EXPECT_EQ(last.records[0].Subject, "\"lag-7.bin\" yEnc (1/1)");
    }
}

// A file's place in newest-first answers comes from its first part's date. Finding part 1 later
// must re-date the file, and expiry must still remove it.
TEST_P(HeaderScan, AFirstPartFoundLaterMovesItsFileToItsDateInTheAnswerAndExpiryStillFindsIt) {
    news.addOverview(kGroup, 1,
                     fields("\"moved.bin\" yEnc (2/2)", "<mv2@x>", 1000, "poster <p@example>",
                            "Sun, 13 Dec 2026 12:00:00 +0000"));
    news.addOverview(kGroup, 2,
                     fields("\"stayed.bin\" yEnc (1/1)", "<st1@x>", 1000, "poster <p@example>",
                            "Sun, 13 Dec 2026 11:00:00 +0000"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);
    news.addOverview(kGroup, 3,
                     fields("\"moved.bin\" yEnc (1/2)", "<mv1@x>", 1000, "poster <p@example>",
                            "Sun, 13 Dec 2026 10:00:00 +0000"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);

    // Newest first: the moved file is now two hours older than the other.
    auto found = search("bin");
    ASSERT_EQ(found.records.size(), 2u);
    EXPECT_EQ(found.records[0].Subject, "\"stayed.bin\" yEnc (1/1)");
    EXPECT_EQ(found.records[1].Subject, "\"moved.bin\" yEnc (1/2)");

    // A lowest article of 4 expires all three articles, so both files go. moved.bin's segments
    // were stored in two different scans.
    news.expireOverview(kGroup, 4);
    auto expired = scanNews({kGroup});
    ASSERT_EQ(expired.exitCode, 0) << expired.out << expired.err;
    // Three segments are the two parts of moved.bin and the one of stayed.bin, in two files.
    EXPECT_NE(expired.out.find("expired 3 segments, 2 files"), std::string::npos) << expired.out;
    EXPECT_TRUE(search("bin").records.empty());
    EXPECT_TRUE(search("moved").records.empty());
}

// Shows that file identifiers stay positive 32-bit numbers, because the client reads SubjectID as
// an int32, even when the counter nears the top.
TEST_P(HeaderScan, FileIdentifiersLastThroughExpiryChurnAndStayWithin32Bits) {
    auto post = [&](int n) {
        news.addOverview(kGroup, n,
                         fields("\"churn-" + std::to_string(n) + ".bin\" yEnc (1/1)",
                                "<churn" + std::to_string(n) + "@x>"));
    };
    for (int n = 1; n <= 100; ++n)
        post(n);
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);

    // Years of daily scans later: ten identifiers are left below 2^31, and half the files expire
    // as new ones come.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    // Ten identifiers are left above the counter. Of the 30 new files, ten take those top values
    // up to kLargest and the other twenty must come from identifiers freed by expiry.
    setLastFileId(kLargest - 10);
    // Articles 1–50 expire, so 50 files remain and 30 are added, giving the 80 checked below.
    news.expireOverview(kGroup, 51);
    for (int n = 101; n <= 130; ++n)
        post(n);
    auto churned = scanNews({kGroup});
    ASSERT_EQ(churned.exitCode, 0) << churned.out << churned.err;
    EXPECT_NE(churned.out.find("30 new files"), std::string::npos) << churned.out;
    EXPECT_NE(churned.out.find("expired 50 segments, 50 files"), std::string::npos) << churned.out;

    // Every live file keeps or gets an identifier of its own that the client reads and asks for.
    auto found = search("churn");
    ASSERT_EQ(found.records.size(), 80u);
    std::set<std::int32_t> ids;
    for (const auto& record : found.records) {
        EXPECT_GT(record.SubjectID, 0);
        ids.insert(record.SubjectID);
        // The leading quote and "churn-" take 7 characters, so the subject's number starts at
        // index 7. For "\"churn-42.bin\" ..." find(".bin") is 9, and substr(7, 2) gives "42".
        const auto number = record.Subject.substr(7, record.Subject.find(".bin") - 7);
        EXPECT_EQ(messageIds(record.SubjectID), (std::vector<std::string>{"churn" + number + "@x"}))
            << record.Subject;
    }
    // 80 distinct values means no two live files share an identifier after the counter wrapped to
    // freed ones.
    EXPECT_EQ(ids.size(), 80u);
    // The ten left at the top first, then the freed ones from the bottom.
    EXPECT_TRUE(ids.contains(static_cast<std::int32_t>(kLargest)));
    // Identifier 1 among the live files shows that a value freed by expiry is given again.
    EXPECT_TRUE(ids.contains(1));
}

// An index file without the segment_sources and schema_version tables must still expire by
// article, take new segments and give new identifiers.
TEST_P(HeaderScanOfAnOlderFile, KeepsItsSegmentsExpiryAndIdentifiers) {
    news.addOverview(kGroup, 1, fields("\"older-a.bin\" yEnc (1/1)", "<oa@x>"));
    news.addOverview(kGroup, 2, fields("\"older-b.bin\" yEnc (1/1)", "<ob@x>"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);
    // As an earlier release left it: each segment's one source in its own row.
    changeIndexFile(service.databaseFile(), "DROP TABLE segment_sources; DROP TABLE schema_version; "
                                            "CREATE INDEX segments_by_article ON segments(source, article);");

    // A lowest article of 2 expires older-a only.
    news.expireOverview(kGroup, 2);
    news.addOverview(kGroup, 3, fields("\"older-c.bin\" yEnc (1/1)", "<oc@x>"));
    auto scanned = scanNews({kGroup});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;
    EXPECT_NE(scanned.out.find("1 new files"), std::string::npos) << scanned.out;
    EXPECT_NE(scanned.out.find("expired 1 segments, 1 files"), std::string::npos) << scanned.out;
    EXPECT_TRUE(search("older-a").records.empty());
    if (only("older-b")) {
        EXPECT_EQ(messageIds(last.records[0].SubjectID), (std::vector<std::string>{"ob@x"}));
    }
    if (only("older-c")) {
        // Two identifiers were given before, so the new file takes 3.
        EXPECT_EQ(last.records[0].SubjectID, 3);
    }
}

// The server here answers only XOVER for overviews. The test also covers a connection that drops
// mid-overview, a group the server lacks, and login handling.
TEST_P(HeaderScan, ServersWithoutOverTheirFailuresAndMissingGroups) {
    news.addOverview(kGroup, 1, fields("\"first.bin\" yEnc (1/1)", "<f1@x>"));
    news.addOverview(kGroup, 2, fields("\"second.bin\" yEnc (1/1)", "<f2@x>"));
    news.setOverUnderstood(false);

    // The connection drops in the middle of the overview: nothing of that batch is stored.
    news.dropInOverview(1);
    auto dropped = scanNews({"no.such.group", kGroup});
    // Exit status 1 reports that at least one group failed. The report still has a line for each
    // group.
    EXPECT_EQ(dropped.exitCode, 1);
    EXPECT_NE(dropped.out.find("no.such.group: FAILED: no such group (411 No such newsgroup)"),
              std::string::npos)
        << dropped.out;
    EXPECT_NE(dropped.out.find("alt.binaries.scan: FAILED: "), std::string::npos) << dropped.out;
    EXPECT_TRUE(search("first").records.empty());

    // A value of -1 turns the drop off again.
    news.dropInOverview(-1);
    auto whole = scanNews({kGroup});
    ASSERT_EQ(whole.exitCode, 0) << whole.out;
    EXPECT_EQ(search("first").records.size(), 1u);
    EXPECT_EQ(search("second").records.size(), 1u);
    EXPECT_GT(news.commandCount("XOVER"), 0);

    // Standard input is empty here. A server that asks for no login lets the scan pass anyway.
    auto refusedLogin = scanNews({"--user", "nobody", "--password-stdin", kGroup});
    EXPECT_EQ(refusedLogin.exitCode, 0) << "this server asks for no login";
    news.requireLogin("reader", "right");
    // The password comes on standard input after --password-stdin, and the server's refusal code
    // appears in the report.
    auto wrong = service.run({"scan", "--server", address(), "--user", "reader", "--password-stdin", kGroup},
                             "wrong\n");
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.out.find("FAILED: the server refused: 481"), std::string::npos) << wrong.out;
    auto right = service.run({"scan", "--server", address(), "--user", "reader", "--password-stdin", kGroup},
                             "right\n");
    EXPECT_EQ(right.exitCode, 0) << right.out;

    // A password given as an argument is refused with the usage status 2, before any connection.
    auto onTheCommandLine = scanNews({"--user", "reader", "--password", "right", kGroup});
    EXPECT_EQ(onTheCommandLine.exitCode, 2);
}

// The files found by `words` and their segments, in a form two databases can be compared by.
std::vector<std::string> everything(const test::IndexServer& where, const std::string& words = "resume") {
    // Both databases are read with the same words, so the two lists compare equal only when the
    // files and their segments match.
    return test::ScanFixture::indexedFiles(where, words);
}

// Starts `args` (a tarvik-indexd command line) and kills it with SIGKILL once `due` holds; false
// when it ended before.
bool KillWhen(std::vector<std::string> args, const std::function<bool()>& due) {
    // The argument strings are taken by value because argv needs non-const char pointers into
    // them.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's output goes to /dev/null, so nothing it prints can fill a pipe and stall it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 2 ms, up to 20 s. After the deadline the program is killed all the same.
    while (!due() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only when the program ended by a signal, that is by the kill. A program that had
    // already exited is reaped here with its exit status, and false comes back.
    return WIFSIGNALED(status);
}

// Article number (part − 1) × 40 + file puts file 1's parts at 1, 41 and 81. The parts of one file
// therefore fall into different batches of 10, and a kill leaves files half stored.
TEST_P(HeaderScan, AScanKilledHalfWayResumesToTheSameFilesAsOneWholeScan) {
    // 40 files of 3 parts, their parts far apart in the group.
    constexpr int kFiles = 40;
    for (int part = 1; part <= 3; ++part)
        for (int file = 1; file <= kFiles; ++file)
            news.addOverview(
                kGroup, (part - 1) * kFiles + file,
                fields("\"resume-" + std::to_string(file) + ".bin\" yEnc (" + std::to_string(part) + "/3)",
                       "<r" + std::to_string(file) + "p" + std::to_string(part) + "@x>",
                       1000 + file * 10 + part));
    // The 20 ms delay slows each reply enough that the kill lands in the middle of the scan.
    news.setReplyDelay(std::chrono::milliseconds(20));

    test::TempDir output;
    std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                     "--db",
                                     service.location(),
                                     "scan",
                                     "--server",
                                     address(),
                                     "--batch",
                                     "10",
                                     kGroup};
    // At least four OVER commands means some batches were asked for, and possibly stored, before
    // the kill.
    ASSERT_TRUE(KillWhen(args, [&] { return news.commandCount("OVER") >= 4; }))
        << "the scan ended before it was killed";

    // The rest is read on three connections side by side, and still stored in article order.
    news.setReplyDelay(std::chrono::milliseconds(0));
    news.resetCounters();
    // Other connection and batch counts than the first run. " 0 already indexed" shows that no
    // batch stored before the kill is read again.
    auto resumed = scanNews({"--connections", "3", "--batch", "7", kGroup});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find(" 0 already indexed;"), std::string::npos) << resumed.out;
    EXPECT_EQ(news.connectionCount(), 3);

    // An index of its own, scanned once without interruption, gives the rows the resumed index
    // must equal.
    test::IndexServer whole(onStore());
    whole.addUser(test::kScanAccount.Username, test::kScanAccount.Password);
    ASSERT_EQ(scanNews({kGroup}, &whole).exitCode, 0);
    auto expected = everything(whole);
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(everything(service), expected);
}

// Three groups are read on three connections and killed. The resumed index must equal one built by
// scanning the groups one after the other on one connection.
TEST_P(HeaderScan, GroupsSideBySideKilledHalfWayResumeToTheSameIndexAsOneByOne) {
    // Three groups of 12 files of 3 parts, their parts far apart in each group.
    constexpr int kGroups = 3;
    constexpr int kFiles = 12;
    std::vector<std::string> groups;
    for (int g = 1; g <= kGroups; ++g) {
        groups.push_back(kGroup + ".side" + std::to_string(g));
        for (int part = 1; part <= 3; ++part)
            for (int file = 1; file <= kFiles; ++file) {
                const auto name = std::to_string(g) + "-" + std::to_string(file);
                // Within each group the article number is (part − 1) × 12 + file, so a file's
                // parts sit 12 articles apart.
                news.addOverview(groups.back(), (part - 1) * kFiles + file,
                                 fields("\"side-" + name + ".bin\" yEnc (" + std::to_string(part) + "/3)",
                                        "<s" + name + "p" + std::to_string(part) + "@x>",
                                        1000 + file * 10 + part));
            }
    }
    news.setReplyDelay(std::chrono::milliseconds(20));
    std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                     "--db",
                                     service.location(),
                                     "scan",
                                     "--server",
                                     address(),
                                     "--connections",
                                     "3",
                                     "--batch",
                                     "5"};
    args.insert(args.end(), groups.begin(), groups.end());
    // Eight OVER commands over three lanes means at least one group has had batches asked for.
    ASSERT_TRUE(KillWhen(args, [&] { return news.commandCount("OVER") >= 8; }))
        << "the scan ended before it was killed";

    // Each group is read on a connection of its own and resumes after its last stored batch. The
    // replies still take a little while, so that no lane runs out of groups before every lane has
    // taken one.
    news.setReplyDelay(std::chrono::milliseconds(10));
    news.resetCounters();
    std::vector<std::string> again = {"--connections", "3", "--batch", "4"};
    again.insert(again.end(), groups.begin(), groups.end());
    auto resumed = scanNews(again);
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_EQ(news.connectionCount(), kGroups);
    // Counts the groups whose report line shows no article read again. It must be one for each
    // group.
    std::size_t lines = 0;
    for (auto at = resumed.out.find(" 0 already indexed;"); at != std::string::npos;
         at = resumed.out.find(" 0 already indexed;", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(kGroups)) << resumed.out;

    // One group after the other, on one connection, into an index of its own.
    news.setReplyDelay(std::chrono::milliseconds(0));
    test::IndexServer oneByOne(onStore());
    oneByOne.addUser(test::kScanAccount.Username, test::kScanAccount.Password);
    std::vector<std::string> whole = {"--batch", "4"};
    whole.insert(whole.end(), groups.begin(), groups.end());
    ASSERT_EQ(scanNews(whole, &oneByOne).exitCode, 0);
    auto expected = everything(oneByOne, "side");
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(kGroups * kFiles));
    EXPECT_EQ(everything(service, "side"), expected);
}

// Progress goes to standard error and per-group reports to standard output. A group that fails
// makes the exit status 1.
TEST_P(HeaderScan, ALogGetsALinePerGroupDoneAndQuietOnlyTheSummary) {
    news.addOverview(kGroup, 1, fields("\"log.bin\" yEnc (1/1)", "<log1@x>"));
    news.addOverview(kGroup + ".two", 1, fields("\"log2.bin\" yEnc (1/1)", "<log2@x>"));
    auto logged = scanNews({"--connections", "2", kGroup, "no.such.group", kGroup + ".two"});
    EXPECT_EQ(logged.exitCode, 1) << logged.out << logged.err;
    // Each finished group gets one "done" line with its article count.
    EXPECT_NE(logged.err.find("done  alt.binaries.scan  (1 articles)\n"), std::string::npos) << logged.err;
    EXPECT_NE(logged.err.find("done  alt.binaries.scan.two  (1 articles)\n"), std::string::npos)
        << logged.err;
    EXPECT_NE(logged.err.find("FAILED: no such group (411 No such newsgroup)  no.such.group  (0 articles)\n"),
              std::string::npos)
        << logged.err;
    // The summary counts every group, failed ones included, and the articles read: one in each of
    // two groups.
    EXPECT_NE(logged.err.find("\n3/3 groups, 2 articles, "), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.find('\x1b'), std::string::npos) << "no control characters in a log";

    auto quiet = scanNews({"--quiet", kGroup});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    // With --quiet, standard error holds only the summary, which must start it and be its single
    // line. Nothing new is read, so the count is 0.
    EXPECT_EQ(quiet.err.rfind("1/1 groups, 0 articles, ", 0), 0u) << quiet.err;
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
    EXPECT_NE(quiet.out.find("alt.binaries.scan: 0 headers,"), std::string::npos) << quiet.out;
}

// Only 2 of the 4 connections asked for can open, and the batch of articles 16–20 breaks off. The
// scan must carry on with the open connections and store batches only up to the first one that
// failed.
TEST_P(HeaderScan, ASideBySideScanGoesOnWithTheConnectionsThatOpenedAndStoresUpToTheFirstGap) {
    constexpr int kArticles = 30;
    for (int n = 1; n <= kArticles; ++n)
        news.addOverview(
            kGroup, n,
            fields("\"limit-" + std::to_string(n) + ".bin\" yEnc (1/1)", "<lim" + std::to_string(n) + "@x>"));
    // The account allows 2 connections and the scan asks for 4; the batch of 16-20 breaks off.
    news.setMaxConnections(2);
    news.dropInOverview(0, 16);
    auto broken = scanNews({"--connections", "4", "--batch", "5", kGroup});
    EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
    EXPECT_NE(broken.out.find("FAILED: "), std::string::npos) << broken.out;
    // The mark stops at 15, before the failed batch, even if later batches were read.
    EXPECT_NE(broken.out.find("read up to article 15 "), std::string::npos) << broken.out;
    // Batches 21–30 are not searchable either, since only 1–15 are stored.
    EXPECT_EQ(search("limit").records.size(), 15u);

    // The next scan reads on after the mark, each batch once.
    news.dropInOverview(-1);
    news.resetCounters();
    auto rest = scanNews({"--connections", "4", "--batch", "5", kGroup});
    ASSERT_EQ(rest.exitCode, 0) << rest.out << rest.err;
    EXPECT_NE(rest.out.find("15 new files, 0 grown"), std::string::npos) << rest.out;
    EXPECT_NE(rest.out.find("read up to article 30 "), std::string::npos) << rest.out;
    EXPECT_EQ(search("limit").records.size(), static_cast<std::size_t>(kArticles));
    std::vector<std::string> overs;
    for (const auto& command : news.commands())
        if (command.rfind("OVER ", 0) == 0)
            overs.push_back(command);
    // The connections send their commands in no fixed order, so the list is sorted before
    // comparing. Each remaining batch appears exactly once.
    std::sort(overs.begin(), overs.end());
    EXPECT_EQ(overs, (std::vector<std::string>{"OVER 16-20", "OVER 21-25", "OVER 26-30"}));
}

// serve --scan-every: the configured servers are scanned in the background while the service
// answers.
class ScheduledScan : public HeaderScan {
protected:
    // Every call writes the same scan.conf, replacing the last one, and then sets the given
    // permission bits on it.
    std::filesystem::path writeConfig(const std::string& text, int mode) {
        auto path = folder.path() / "scan.conf";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        return path;
    }
    test::TempDir folder;
};

TARVIK_ON_EVERY_STORE(ScheduledScan);

// A serve process with a scan interval must scan the configured groups in the background. It must
// also store them where the fixture's service can search them, and end with status 0 on SIGTERM.
TEST_P(ScheduledScan, TheServiceScansTheConfiguredGroupsAndAnswersMeanwhile) {
    news.addOverview(kGroup, 1, fields("\"scheduled.bin\" yEnc (1/1)", "<sch1@x>"));
    news.requireLogin("reader", "secret word");
    auto config =
        writeConfig("# scanned every hour\n[server]\nhost = " + address() +
                        "\nuser = reader\npassword = secret word\ngroups = " + kGroup + " no.such.group\n",
                    0600);
    std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                     "--db",
                                     service.location(),
                                     "serve",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--quiet",
                                     "--scan-every",
                                     "60",
                                     "--scan-config",
                                     config.string()};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto log = (folder.path() / "log.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error of the service goes to a file, which is read back for the per-group lines and
    // for the password.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The other service on the same database sees what the scan stores; the round ends with a line
    // per group.
    auto logged = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits, up to 20 s, until the file is searchable and the failed group's line is logged, which
    // ends the round.
    while ((search("scheduled").records.empty() || logged().find("no.such.group:") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(search("scheduled").records.size(), 1u);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = logged();
    EXPECT_NE(text.find("no.such.group: FAILED: no such group"), std::string::npos) << text;
    // The password from the configuration must not appear in the log.
    EXPECT_EQ(text.find("secret word"), std::string::npos);
}

// A configuration holding a password must not be readable by others, and each malformed
// configuration must be refused with a message naming its fault.
TEST_P(ScheduledScan, AConfigurationWithPasswordsThatOthersCanReadIsRefused) {
    auto open = writeConfig("[server]\nhost = news.example\nuser = u\npassword = p\ngroups = alt.x\n", 0644);
    auto refused = service.run(
        {"serve", "--listen", "127.0.0.1:0", "--scan-every", "5", "--scan-config", open.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("chmod 600"), std::string::npos) << refused.err;

    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"host = a\n", "line 1: a \"[server]\" line must come first"},
        {"[server]\nhost = a\n", "has no groups"},
        {"[server]\nhost = a\ngroups = alt.x bad/name\n", "line 3: \"bad/name\" is not a newsgroup name"},
        {"[server]\nhost = a:99999\ngroups = alt.x\n", "line 2: host needs HOST or HOST:PORT"},
        {"[server]\nhost = a\nport = 563\nssl = maybe\ngroups = alt.x\n", "line 4: ssl is yes or no"},
        {"[server]\nhost = a\nsecret = 1\ngroups = alt.x\n", "line 3: unknown key \"secret\""},
        {"[server]\nhost = a\nconnections = 9\ngroups = alt.x\n",
         "line 3: connections needs a number from 1 to 8"},
        {"[server]\nhost = a\ncompress = sometimes\ngroups = alt.x\n", "line 3: compress is yes or no"},
        {"", "no [server] section"},
    };
    for (const auto& c : bad) {
        // Mode 0600, so that only the content of each configuration can cause the refusal.
        auto path = writeConfig(c.text, 0600);
        auto result = service.run(
            {"serve", "--listen", "127.0.0.1:0", "--scan-every", "5", "--scan-config", path.string()});
        EXPECT_EQ(result.exitCode, 1) << c.text;
        // The message must contain the expected text, with the line number where one is given.
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.text << " -> " << result.err;
    }
}

} // namespace
} // namespace tarvik
