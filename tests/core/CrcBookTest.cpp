// The CRC runs a download noted stand only for the file as it was written: a file changed since
// (its size or its time of change) is read again by the verify.
#include "core/util/CrcBook.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(CrcBook, RunsStandOnlyForTheFileAsItWasWritten) {
    struct Case {
        const char* name;
        bool grow;   // a byte appended
        bool touch;  // the same bytes, a later time of change
        bool remove; // the file gone
        bool expectedRuns;
    };
    const Case cases[] = {
        {"unchanged", false, false, false, true},
        {"grown", true, false, false, false},
        {"rewritten at a later time", false, true, false, false},
        {"removed", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        const auto file = folder / "a.bin";
        std::ofstream(file, std::ios::binary) << "0123456789";
        CrcBook book;
        book.Record(file, {{0, 10, 0x1234}});
        if (c.grow)
            std::ofstream(file, std::ios::binary | std::ios::app) << "x";
        if (c.touch)
            fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
        if (c.remove)
            fs::remove(file);
        auto runs = book.RunsOf(file);
        ASSERT_EQ(runs.has_value(), c.expectedRuns);
        if (runs) {
            ASSERT_EQ(runs->size(), 1u);
            EXPECT_EQ((*runs)[0].crc, 0x1234u);
        }
    }
}

TEST(CrcBook, TheSliceSizeOfAnEntryIsKnownOnceSet) {
    CrcBook book;
    EXPECT_EQ(book.SliceSizeFor("7"), 0u);
    book.SetSliceSize("7", 384000);
    EXPECT_EQ(book.SliceSizeFor("7"), 384000u);
    EXPECT_EQ(book.SliceSizeFor("8"), 0u);
}

} // namespace
} // namespace tarvik
