// The download worker's small rules: the progress step, the names of part files, and the few
// words of a failed segment list.
#include "download/DownloadThread.h"
#include "download/PartFolders.h"
#include "download/ServiceSegments.h"
#include "search/ServiceClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace tarvik {
namespace {

TEST(ProgressStep, IsTenThousandOverTheAvailableSegmentsAndMayBeZero) {
    struct Case {
        std::int64_t available;
        std::optional<std::int32_t> step;
    };
    for (const auto& c : std::vector<Case>{{1, 10000},
                                           {3, 3333},
                                           {32, 312}, // 312.5: halves go to the even neighbour
                                           {100, 100},
                                           {19999, 1},
                                           {20000, 0}, // 0.5
                                           {20001, 0},
                                           {3'000'000'000, 0},
                                           {0, std::nullopt},
                                           {-4, std::nullopt}})
        EXPECT_EQ(TDownloadThread::ProgressStepFor(c.available), c.step) << c.available;
}

TEST(PartFileName, IsUniquePerMessageIdBoundedAndTheSameEveryTime) {
    const std::string id250 = std::string(245, 'a') + "@test";
    struct Case {
        std::string id;
        std::string plainName; // expected name when the id stays as it is; empty: a digest name
    };
    const std::vector<Case> cases = {
        {"part1of2.abc@news.example", "part1of2.abc@news.example.tmp"},
        {"abc.def", "abc.def.tmp"},
        {std::string(196, 'b'), std::string(196, 'b') + ".tmp"}, // the longest plain name
        {std::string(197, 'b'), ""},
        {id250, ""},
        {std::string(244, 'a') + "b@test", ""}, // differs from id250 in one byte past the cut
        {"p/q@test", ""},
        {"p\\q@test", ""},
        {"p_q@test", "p_q@test.tmp"},
        {std::string("p\0q@test", 8), ""},
        {"p\r\nq@test", ""},
        {"..", ""},
        {"", ""},
        {"x~0123456789abcdef0123456789abcdef", ""}, // could pass for a digest name
        {std::string(99, 'c') + "\xc3\xa9/x", ""},  // the cut falls inside a two-byte character
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        auto name = PartFileName(c.id);
        SCOPED_TRACE(c.id.substr(0, 40));
        if (!c.plainName.empty()) {
            EXPECT_EQ(name, c.plainName);
        }
        EXPECT_LE(name.size(), kMaxPartFileNameBytes);
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name, ".tmp");
        EXPECT_EQ(PartFileName(c.id), name) << "a part file left by an earlier run is found again";
        EXPECT_TRUE(names.insert(name).second) << "taken by another id: " << name;
        EXPECT_EQ(name.find("\xc3~"), std::string::npos) << "no character cut in half";
    }
}

// Workers of a restarted entry overlap; whichever leaves last clears the folder, unless one of them
// ended with the program and its entry goes on at the next run.
TEST(PartFolders, TheLastUserClearsTheFolderUnlessAnyUserKeepsItsPartFiles) {
    struct Case {
        bool firstKeeps, lastKeeps;
        PartFolderLeft last;
    };
    for (const auto& c : std::vector<Case>{{false, false, PartFolderLeft::DeleteAll},
                                           {true, false, PartFolderLeft::KeepPartFiles},
                                           {false, true, PartFolderLeft::KeepPartFiles}}) {
        PartFolderUse first("/downloads/PartialDownloads/17");
        PartFolderUse second("/downloads/PartialDownloads/17");
        PartFolderUse elsewhere("/downloads/PartialDownloads/18");
        EXPECT_EQ(first.Leave(c.firstKeeps), PartFolderLeft::InUse);
        EXPECT_EQ(second.Leave(c.lastKeeps), c.last) << c.firstKeeps << c.lastKeeps;
        EXPECT_EQ(elsewhere.Leave(false), PartFolderLeft::DeleteAll);
    }
    { PartFolderUse neverStarted("/downloads/PartialDownloads/19"); }
    PartFolderUse alone("/downloads/PartialDownloads/19");
    EXPECT_EQ(alone.Leave(false), PartFolderLeft::DeleteAll) << "a use that ended unused counts no more";
}

TEST(SegmentListFailure, TheReasonFitsTheStatusField) {
    struct Case {
        ServiceFailure failure;
        int status;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{
             {ServiceFailure::Status, 401, "401 Unauthorized"},
             {ServiceFailure::Status, 404, "404 Not Found"},
             {ServiceFailure::Status, 503, "503 Service Unavailable"},
             {ServiceFailure::Status, 599, "HTTP 599"},
             {ServiceFailure::Redirect, 302, "302 Found"},
             {ServiceFailure::NoConnection, 0, "no connection"},
             {ServiceFailure::TimedOut, 0, "timed out"},
             {ServiceFailure::TooLarge, 0, "answer too large"},
             {ServiceFailure::BadAddress, 0, "bad service address"},
             {ServiceFailure::Other, 0, "request failed"},
         }) {
        // The whole message of the client, as long as it may be, never reaches the Status field.
        const ServiceRequestError error(c.failure, std::string(300, 'x'), c.status);
        auto reason = SegmentListFailureReason(error);
        EXPECT_EQ(reason, c.reason) << c.status;
        EXPECT_LE(std::string("Segment List Failed: ").size() + reason.size(), 64u) << c.reason;
    }
    EXPECT_EQ(SegmentListFailureReason(std::runtime_error("anything else")), "request failed");
}

} // namespace
} // namespace tarvik
