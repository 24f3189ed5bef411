// The one way a new queue entry is made, whether it comes from an NZB file or from the index
// service's results.
#include "core/tables/EnqueuedRow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvik {
namespace {

TEST(EnqueuedRow, AnEntryWaitsWithNothingOfADownloadYet) {
    const struct {
        const char* name;
        std::optional<NzbOrigin> nzb;
        std::string importFile, segments;
    } cases[] = {
        // The worker asks the index service for the list: one empty line stands for it.
        {"from the index service", std::nullopt, "", "\r\n"},
        {"from an NZB file", NzbOrigin{"/home/me/post.nzb", "<a@b>\r\n<c@d>\r\n"}, "/home/me/post.nzb",
         "<a@b>\r\n<c@d>\r\n"},
        // An NZB file whose file lists no segment: an empty field, not the service's empty line.
        {"from an NZB file without segments", NzbOrigin{"/home/me/post.nzb", ""}, "/home/me/post.nzb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = EnqueuedRow({.SubjectID = "007",
                                .AvailableSegments = 9,
                                .TotalSegments = 10,
                                .FileSize = 1234,
                                .Subject = "post (1/10)",
                                .NewsGroups = "alt.binaries.test"},
                               c.nzb);
        QueueRecord expected;
        expected.SubjectID = "007";
        expected.AvailableSegments = 9;
        expected.TotalSegments = 10;
        expected.FileSize = 1234;
        expected.Subject = "post (1/10)";
        expected.Progress = 0;
        expected.Status = "Enqueued";
        expected.Filename = "???";
        expected.ImportFile = c.importFile;
        expected.NewsGroups = "alt.binaries.test";
        expected.Segments = c.segments;
        expected.Server = "";
        EXPECT_EQ(row, expected);
    }
}

} // namespace
} // namespace tarvik
