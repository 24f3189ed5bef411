// tarvik-indexd scan against a news server that serves crafted overviews and fails on request:
// how headers become posted files, what is skipped and counted, and how a scan that stops or is
// killed resumes.
#include "ScanFixture.h"

#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tarvik {
namespace {

const std::string kGroup = "alt.binaries.scan";
const std::string kDate = "Sun, 13 Dec 2026 12:00:00 +0000";

// The text after the article number: Subject, From, Date, Message-ID, References, Bytes, Lines, Xref.
std::string fields(const std::string& subject, const std::string& messageId, int bytes = 1000,
                   const std::string& from = "poster <p@example>", const std::string& date = kDate,
                   const std::string& xref = "") {
    return subject + "\t" + from + "\t" + date + "\t" + messageId + "\t\t" + std::to_string(bytes) +
           "\t10\t" + (xref.empty() ? "" : "Xref: test.server " + xref);
}

class HeaderScan : public test::ScanFixture {
protected:
    std::string address() const { return news.host() + ":" + std::to_string(news.port()); }
    test::CliResult scanNews(std::vector<std::string> args, test::IndexServer* on = nullptr) {
        return scan(address(), std::move(args), on);
    }
    const SearchAnswerRecord* only(const std::string& words) {
        last = search(words);
        EXPECT_EQ(last.records.size(), 1u) << words;
        return last.records.size() == 1 ? &last.records[0] : nullptr;
    }

    test::NntpTestServer news;
    test::Found last;
};

TEST_F(HeaderScan, HeadersBecomePostedFilesAndDamagedOnesAreSkippedAndCounted) {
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
    auto& mine = good.records[0].Poster == "poster <p@example>" ? good.records[0] : good.records[1];
    auto& other = &mine == &good.records[0] ? good.records[1] : good.records[0];
    EXPECT_EQ(mine.Subject, "\"good.one.bin\" yEnc (1/2)");
    EXPECT_EQ(mine.AvailableSegments, 2);
    EXPECT_EQ(mine.TotalSegments, 2);
    EXPECT_EQ(mine.Size, 1500);
    EXPECT_EQ(mine.Date, "2026-12-13 12:00:00");
    EXPECT_EQ(messageIds(mine.SubjectID), (std::vector<std::string>{"g1@x", "g2@x"}));
    EXPECT_EQ(other.Poster, "other <o@example>");
    EXPECT_EQ(other.AvailableSegments, 1);
    EXPECT_EQ(other.TotalSegments, 2);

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
    if (auto latin = only("m\xc3\xbcsli")) {
        EXPECT_EQ(latin->Subject, "\"caf\xc3\xa9 m\xc3\xbcsli.bin\" yEnc (1/1)");
    }
    if (auto control = only("ctl")) {
        EXPECT_EQ(control->Subject, "\"ctl name.bin\" yEnc (1/1)");
    }
    if (only("cross.bin")) {
        EXPECT_EQ(last.records[0].Newsgroups, kGroup);
        EXPECT_NE(last.body.find(std::string("alt.binaries.scan\0alt.binaries.other\0\0\0", 39)),
                  std::string::npos);
    }
    for (const char* skipped : {"nfo", "over", "none", "huge", "hello", "nomid", "short", "spaced"})
        EXPECT_TRUE(search(skipped).records.empty()) << skipped;
}

TEST_F(HeaderScan, LaterScansAddOnlyTheNewAndExpiredSegmentsGo) {
    news.addOverview(kGroup, 1, fields("\"lonely.bin\" yEnc (1/1)", "<l1@x>"));
    news.addOverview(kGroup, 2, fields("\"growing.bin\" yEnc (1/3)", "<gr1@x>"));
    news.addOverview(kGroup, 3, fields("\"growing.bin\" yEnc (2/3)", "<gr2@x>"));
    ASSERT_EQ(scanNews({kGroup}).exitCode, 0);
    auto before = only("growing");
    ASSERT_NE(before, nullptr);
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
    EXPECT_EQ(news.commands(),
              (std::vector<std::string>{"MODE READER", "LIST OVERVIEW.FMT", "GROUP " + kGroup, "OVER 4-4"}));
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

TEST_F(HeaderScan, ServersWithoutOverTheirFailuresAndMissingGroups) {
    news.addOverview(kGroup, 1, fields("\"first.bin\" yEnc (1/1)", "<f1@x>"));
    news.addOverview(kGroup, 2, fields("\"second.bin\" yEnc (1/1)", "<f2@x>"));
    news.setOverUnderstood(false);

    // The connection drops in the middle of the overview: nothing of that batch is stored.
    news.dropInOverview(1);
    auto dropped = scanNews({"no.such.group", kGroup});
    EXPECT_EQ(dropped.exitCode, 1);
    EXPECT_NE(dropped.out.find("no.such.group: FAILED: no such group (411 No such newsgroup)"),
              std::string::npos)
        << dropped.out;
    EXPECT_NE(dropped.out.find("alt.binaries.scan: FAILED: "), std::string::npos) << dropped.out;
    EXPECT_TRUE(search("first").records.empty());

    news.dropInOverview(-1);
    auto whole = scanNews({kGroup});
    ASSERT_EQ(whole.exitCode, 0) << whole.out;
    EXPECT_EQ(search("first").records.size(), 1u);
    EXPECT_EQ(search("second").records.size(), 1u);
    EXPECT_GT(news.commandCount("XOVER"), 0);

    auto refusedLogin = scanNews({"--user", "nobody", "--password-stdin", kGroup});
    EXPECT_EQ(refusedLogin.exitCode, 0) << "this server asks for no login";
    news.requireLogin("reader", "right");
    auto wrong = service.run({"scan", "--server", address(), "--user", "reader", "--password-stdin", kGroup},
                             "wrong\n");
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.out.find("FAILED: the server refused: 481"), std::string::npos) << wrong.out;
    auto right = service.run({"scan", "--server", address(), "--user", "reader", "--password-stdin", kGroup},
                             "right\n");
    EXPECT_EQ(right.exitCode, 0) << right.out;

    auto onTheCommandLine = scanNews({"--user", "reader", "--password", "right", kGroup});
    EXPECT_EQ(onTheCommandLine.exitCode, 2);
}

// The files found and their segments, in a form two databases can be compared by.
std::vector<std::string> everything(const test::IndexServer& where) {
    std::vector<std::string> all;
    for (const auto& r : test::ScanFixture::search(where, "resume").records) {
        std::string line = r.Subject + "|" + r.Poster + "|" + r.Date + "|" +
                           std::to_string(r.AvailableSegments) + "/" + std::to_string(r.TotalSegments) + "|" +
                           std::to_string(r.Size);
        for (const auto& id : test::ScanFixture::messageIds(where, r.SubjectID))
            line += "|" + id;
        all.push_back(line);
    }
    std::sort(all.begin(), all.end());
    return all;
}

TEST_F(HeaderScan, AScanKilledHalfWayResumesToTheSameFilesAsOneWholeScan) {
    // 40 files of 3 parts, their parts far apart in the group.
    constexpr int kFiles = 40;
    for (int part = 1; part <= 3; ++part)
        for (int file = 1; file <= kFiles; ++file)
            news.addOverview(
                kGroup, (part - 1) * kFiles + file,
                fields("\"resume-" + std::to_string(file) + ".bin\" yEnc (" + std::to_string(part) + "/3)",
                       "<r" + std::to_string(file) + "p" + std::to_string(part) + "@x>",
                       1000 + file * 10 + part));
    news.setReplyDelay(std::chrono::milliseconds(20));

    test::TempDir output;
    std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                     "--db",
                                     service.databaseFile().string(),
                                     "scan",
                                     "--server",
                                     address(),
                                     "--batch",
                                     "10",
                                     kGroup};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (news.commandCount("OVER") < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";

    // The rest is read on three connections side by side, and still stored in article order.
    news.setReplyDelay(std::chrono::milliseconds(0));
    news.resetCounters();
    auto resumed = scanNews({"--connections", "3", "--batch", "7", kGroup});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find(" 0 already indexed;"), std::string::npos) << resumed.out;
    EXPECT_EQ(news.connectionCount(), 3);

    test::IndexServer whole;
    whole.addUser(test::kScanAccount.Username, test::kScanAccount.Password);
    ASSERT_EQ(scanNews({kGroup}, &whole).exitCode, 0);
    auto expected = everything(whole);
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(everything(service), expected);
}

// serve --scan-every: the configured servers are scanned in the background while the service
// answers.
class ScheduledScan : public HeaderScan {
protected:
    std::filesystem::path writeConfig(const std::string& text, int mode) {
        auto path = folder.path() / "scan.conf";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        return path;
    }
    test::TempDir folder;
};

TEST_F(ScheduledScan, TheServiceScansTheConfiguredGroupsAndAnswersMeanwhile) {
    news.addOverview(kGroup, 1, fields("\"scheduled.bin\" yEnc (1/1)", "<sch1@x>"));
    news.requireLogin("reader", "secret word");
    auto config =
        writeConfig("# scanned every hour\n[server]\nhost = " + address() +
                        "\nuser = reader\npassword = secret word\ngroups = " + kGroup + " no.such.group\n",
                    0600);
    std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                     "--db",
                                     service.databaseFile().string(),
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
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The other service on the same database sees what the scan stores.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (search("scheduled").records.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(search("scheduled").records.size(), 1u);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("no.such.group: FAILED: no such group"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret word"), std::string::npos);
}

TEST_F(ScheduledScan, AConfigurationWithPasswordsThatOthersCanReadIsRefused) {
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
        {"", "no [server] section"},
    };
    for (const auto& c : bad) {
        auto path = writeConfig(c.text, 0600);
        auto result = service.run(
            {"serve", "--listen", "127.0.0.1:0", "--scan-every", "5", "--scan-config", path.string()});
        EXPECT_EQ(result.exitCode, 1) << c.text;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.text << " -> " << result.err;
    }
}

} // namespace
} // namespace tarvik
