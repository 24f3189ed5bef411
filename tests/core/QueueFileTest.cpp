/*
 * Tests saving and loading the queue file. A three-record table is saved, loaded back field by
 * field, and saved again, which must give the same bytes with owner-only permissions. Damaged byte
 * strings must raise QueueFileError naming the file and leave the target table as it was.
 * CraftedQueue builds files byte by byte with a SHA-256 digest appended, so a test can give counts
 * the following bytes cannot back. Those files are loaded in a forked child under an address-space
 * limit, so a loader that sizes memory from the counts fails in the child and not in the test
 * process.
 */
#include "core/tables/QueueFile.h"
#include "SampleRecords.h"
#include "core/util/FileIo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvik {
namespace {

// Each record covers a different case. Record a has quotes, an ampersand and a slash in its text,
// and a Segments blob holding CR, LF, a NUL and high bytes. Record b leaves every field at its
// default. Record c gives Progress and FileSize negative values, so signed storage is covered.
QueueTable sampleQueue() {
    QueueTable table;
    QueueRecord a;
    a.SubjectID = "007";
    a.AvailableSegments = 41;
    a.TotalSegments = 42;
    a.FileSize = 5LL * 1024 * 1024;
    a.Subject = "Tom & Jerry \"(1/42)\" yEnc";
    a.Progress = 5000;
    a.Status = "Downloading";
    a.Filename = "???";
    a.ImportFile = "/home/u/a.nzb";
    a.NewsGroups = "alt.binaries.test";
    // The literal has 15 written bytes. The explicit length 16 also takes the literal's
    // terminating NUL, so the blob both contains a zero byte and ends with one.
    a.Segments = std::string("m1@x\r\n\0m2\r\n\r\x80\xff\n", 16);
    a.Server = "news.example";
    table.append(a);
    QueueRecord b; // every field at its empty value
    table.append(b);
    QueueRecord c;
    c.SubjectID = "12";
    c.Segments = "\r\n";
    c.Progress = -3;
    c.FileSize = -1;
    table.append(c);
    return table;
}

// The record-by-record compare shows that loading restores each value. The later save-and-compare
// shows that saving a restored table reproduces the file exactly.
TEST(QueueFile, RestoresEveryFieldOfEveryRecordInOrderAndSavesTheSameBytes) {
    test::TempDir dir;
    auto original = sampleQueue();
    auto file = dir / "tarvik.DAT";
    SaveQueueFile(file, original);

    QueueTable restored;
    LoadQueueFile(file, restored);
    ASSERT_EQ(restored.count(), original.count());
    for (std::size_t i = 0; i < original.count(); ++i)
        EXPECT_EQ(restored.at(i), original.at(i)) << "record " << i;

    // Saving the restored table must give byte-identical output, so nothing in the file depends on
    // anything the load does not bring back.
    auto first = ReadWholeFile(file);
    SaveQueueFile(file, restored);
    EXPECT_EQ(ReadWholeFile(file), first);

    // Masking with 0777 drops the file-type bits, so only the permission bits are compared: 0600
    // is read and write for the owner and nothing for anyone else.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(QueueFile, AnEmptyQueueRoundTrips) {
    QueueTable empty;
    // ParseQueue works on bytes in memory. Its second argument is the name it is given for those
    // bytes.
    EXPECT_TRUE(ParseQueue(SerializeQueue(empty), "q").empty());
}

// Each case is written to the same path and loaded into a table that already holds one record. A
// load that does not throw fails the case.
TEST(QueueFile, DamageIsReportedWithTheFileNameAndLeavesTheTableAlone) {
    test::TempDir dir;
    auto good = SerializeQueue(sampleQueue());
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Only the 0x20 bit of the middle byte is toggled, so the length stays right and only the
    // content check can catch it.
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x20;
    // The cases cover a file with no bytes, foreign bytes, truncation at half and at one byte
    // short, a single flipped bit, and one trailing byte after an otherwise valid file.
    std::vector<Case> cases = {
        {"empty", ""},
        {"not a queue file", "hello world, this is not a queue at all........................"},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"last byte missing", good.substr(0, good.size() - 1)},
        {"one bit changed", flipped},
        {"extra bytes", good + "x"},
    };
    for (const auto& c : cases) {
        auto file = dir.write("broken.DAT", c.bytes);
        QueueTable table;
        // Starting with one record lets the check after the catch show that a failed load neither
        // cleared nor extended the table.
        table.append(QueueRecord{});
        try {
            LoadQueueFile(file, table);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const QueueFileError& error) {
            // The error text must contain the full path string, not just some message.
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        }
        // The count must still be 1 whether the load threw or not.
        EXPECT_EQ(table.count(), 1u) << c.what;
    }
}

// A queue file put together by hand: the header, the field definitions as given (the count may
// claim more than follow), the record count, the bytes of the records, and a correct check sum.
class CraftedQueue {
public:
    // The field count is four bytes. It may claim more definitions than are appended after it.
    CraftedQueue& fieldCount(std::uint32_t count) { return integer(count); }
    // Each definition is one type byte, a four-byte size, a two-byte name length and then the name
    // bytes. The size defaults to 0, which the numeric and blob fields below use.
    CraftedQueue& field(FieldType type, std::string_view name, std::uint32_t size = 0) {
        integer(static_cast<std::uint8_t>(type));
        integer(size);
        integer(static_cast<std::uint16_t>(name.size()));
        bytes_.append(name);
        return *this;
    }
    // The record count is eight bytes.
    CraftedQueue& recordCount(std::uint64_t count) { return integer(count); }
    // Writes sizeof(Int) bytes, least significant first. The value is widened to 64 bits before
    // shifting, so std::int64_t{-9} becomes F7 followed by seven FF bytes, and
    // std::uint16_t{0x0102} becomes 02 01.
    template <class Int> CraftedQueue& integer(Int value) {
        for (std::size_t i = 0; i < sizeof(Int); ++i)
            bytes_.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
        return *this;
    }
    // Appends bytes with no length in front, for record data or padding that the counts are
    // weighed against.
    CraftedQueue& raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }
    // A text is a four-byte length followed by its bytes, with no terminator.
    CraftedQueue& text(std::string_view bytes) {
        integer(static_cast<std::uint32_t>(bytes.size()));
        return raw(bytes);
    }
    // The digest covers everything written so far, header included, and is appended as 32 raw
    // bytes. A crafted file therefore passes the sum check, and only its counts are under test.
    std::string file() const {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(), digest);
        return bytes_ + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
    }

private:
    // Every crafted file starts with the seven header characters and four further header bytes, in
    // the same form as a saved file.
    std::string bytes_ = std::string("TRVKQUE") + std::string("\x01\0\0\0", 4);
};

// The VmSize line of /proc/self/status is given in kB. For "VmSize:   123456 kB", stoull skips the
// spaces and stops at " kB", so the result is 123456 * 1024 bytes. If the line is missing the
// result is 0, and the limit becomes the allowance alone.
std::size_t virtualMemorySize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Exit codes of the child; apart from 0 and 1, which a sanitizer's own exit may use.
enum LoadOutcome : int { Refused = 40, Loaded, OutOfMemory, OtherError, TableChanged };

// Loads the file in a child process that may take only a little more memory than it already has, so
// that a reader sizing its tables from the file's counts fails there instead of taking the machine's
// memory.
LoadOutcome loadUnderAMemoryLimit(const std::filesystem::path& file) {
    // 256 << 20 is 268435456 bytes, 256 MiB above what the process already maps.
    constexpr std::size_t kAllowance = 256u << 20;
    const std::size_t limit = virtualMemorySize() + kAllowance;
    // Forking keeps a failed allocation, or an abort, away from the test process.
    pid_t child = ::fork();
    if (child == 0) {
        // Soft and hard limits are equal, so the child cannot raise its address-space cap again.
        rlimit memory{limit, limit};
        ::setrlimit(RLIMIT_AS, &memory);
        // A load that throws nothing keeps Loaded, which the test counts as a failure for every
        // crafted case.
        int outcome = Loaded;
        QueueTable table;
        table.append(QueueRecord{});
        try {
            LoadQueueFile(file, table);
        } catch (const QueueFileError& error) {
            // A QueueFileError whose text lacks the path is OtherError, so Refused means the error
            // was reported with the file name.
            outcome =
                std::string(error.what()).find(file.string()) == std::string::npos ? OtherError : Refused;
        } catch (const std::bad_alloc&) {
            outcome = OutOfMemory;
        } catch (const std::length_error&) {
            outcome = OutOfMemory;
        } catch (...) {
            outcome = OtherError;
        }
        // A refusal that still changed the one-record table is reported apart from a clean
        // refusal.
        if (outcome == Refused && table.count() != 1)
            outcome = TableChanged;
        ::_exit(outcome);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal, for example an abort when memory runs out, counts as OutOfMemory.
    return WIFEXITED(status) ? static_cast<LoadOutcome>(WEXITSTATUS(status)) : OutOfMemory;
}

// Counts are weighed against the bytes that follow them before anything is sized by them.
TEST(QueueFile, CountsBeyondWhatTheFileHoldsAreDamageNotAnAllocation) {
    test::TempDir dir;
    // One megabyte of zeros after the counts: far more than zero bytes, yet far less than the
    // counts claim.
    const std::string oneMegabyte(1u << 20, '\0');
    struct Case {
        const char* what;
        CraftedQueue queue;
    };
    // In every case the counts exceed what the following bytes can hold. For example, 2^40 Int32
    // records need 4 TiB where 1 MiB follows, three Int64 records need 24 bytes where 16 follow,
    // and a text claims 0xFFFFFFF0 bytes where 3 follow. A record with no fields holds no bytes,
    // and is refused even at a count of one.
    const Case cases[] = {
        {"four billion fields, none defined", CraftedQueue().fieldCount(0xFFFFFFFF).recordCount(0)},
        {"a quarter billion fields, one defined", CraftedQueue()
                                                      .fieldCount(0x10000000)
                                                      .field(FieldType::Text, "Status")
                                                      .recordCount(0)
                                                      .raw(oneMegabyte)},
        {"endless records of no field", CraftedQueue().fieldCount(0).recordCount(~std::uint64_t{0})},
        {"a record of no field", CraftedQueue().fieldCount(0).recordCount(1)},
        {"a trillion records of four bytes in one megabyte", CraftedQueue()
                                                                 .fieldCount(1)
                                                                 .field(FieldType::Int32, "Spare")
                                                                 .recordCount(1ull << 40)
                                                                 .raw(oneMegabyte)},
        {"one record more than the bytes hold", CraftedQueue()
                                                    .fieldCount(1)
                                                    .field(FieldType::Int64, "FileSize")
                                                    .recordCount(3)
                                                    .raw(std::string(16, 'x'))},
        {"a text longer than the file", CraftedQueue()
                                            .fieldCount(1)
                                            .field(FieldType::Text, "Subject")
                                            .recordCount(1)
                                            .integer(0xFFFFFFF0u)
                                            .raw("abc")},
    };
    for (const auto& c : cases) {
        auto file = dir.write("crafted.DAT", c.queue.file());
        // Each case must end as Refused: reported under the file name, with the table unchanged
        // and memory not exhausted.
        EXPECT_EQ(loadUnderAMemoryLimit(file), Refused) << c.what;
    }

    // As many records as the bytes hold is no damage.
    auto full = CraftedQueue()
                    .fieldCount(1)
                    .field(FieldType::Int64, "FileSize")
                    .recordCount(2)
                    .integer(std::int64_t{7})
                    .integer(std::int64_t{-9});
    // Two eight-byte records in exactly 16 bytes load. This is the boundary next to the refused
    // three-records-in-16-bytes case.
    auto records = ParseQueue(full.file(), "full.DAT");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].FileSize, 7);
    EXPECT_EQ(records[1].FileSize, -9);
}

// Files written by earlier versions must still load: the layout of the fields and where each value
// is stored are fixed, written out here by hand rather than taken from the record's own table.
CraftedQueue FieldsBeforeReleases(std::uint32_t fieldCount) {
    // The twelve definitions are given in their fixed order, with text sizes of 64 or 256 and 0
    // for the integers and the blob. The declared count is passed separately, so a caller can
    // declare 13 and append Release.
    return CraftedQueue()
        .fieldCount(fieldCount)
        .field(FieldType::Text, "SubjectID", 64)
        .field(FieldType::Int64, "AvailableSegments")
        .field(FieldType::Int64, "TotalSegments")
        .field(FieldType::Int64, "FileSize")
        .field(FieldType::Text, "Subject", 256)
        .field(FieldType::Int32, "Progress")
        .field(FieldType::Text, "Status", 64)
        .field(FieldType::Text, "Filename", 256)
        .field(FieldType::Text, "ImportFile", 256)
        .field(FieldType::Text, "NewsGroups", 256)
        .field(FieldType::Blob, "Segments")
        .field(FieldType::Text, "Server", 64);
}

// Writes one record whose values follow the definition order: texts as length and bytes, the three
// Int64 values as eight bytes each, and Progress as four bytes. The values are those of
// SampleQueueRecord.
CraftedQueue& SampleValuesBeforeReleases(CraftedQueue& file) {
    return file.recordCount(1)
        .text("id")
        .integer(std::int64_t{3})
        .integer(std::int64_t{4})
        .integer(std::int64_t{5})
        .text("subject")
        .integer(std::int32_t{6})
        .text("status")
        .text("file")
        .text("import")
        .text("groups")
        .text("segments")
        .text("server");
}

// SerializeQueue must produce exactly the hand-built bytes, with Release as the thirteenth field
// of size 96. Any change to field order, type, size or name then fails here, and parsing the same
// bytes gives back the record.
TEST(QueueFile, WritesTheFieldsInTheFixedLayoutEachValueUnderItsOwnName) {
    QueueTable table;
    const QueueRecord record = SampleQueueRecord();
    table.append(record);

    auto layout = FieldsBeforeReleases(13).field(FieldType::Text, "Release", 96);
    const auto expected = SampleValuesBeforeReleases(layout).text("release").file();
    EXPECT_EQ(SerializeQueue(table), expected);
    const auto restored = ParseQueue(expected, "fixed.DAT");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], record);
}

// A queue saved before entries knew their release loads with no release state: its releases are
// looked at afresh once their entries are done.
TEST(QueueFile, AFileOfTheVersionBeforeReleasesLoadsWithEveryOtherField) {
    // Twelve declared fields and no Release value. Every other field must load, with Release left
    // empty.
    auto layout = FieldsBeforeReleases(12);
    const auto older = SampleValuesBeforeReleases(layout).file();
    const auto restored = ParseQueue(older, "older.DAT");
    ASSERT_EQ(restored.size(), 1u);
    QueueRecord expected = SampleQueueRecord();
    expected.Release.clear();
    EXPECT_EQ(restored[0], expected);
}

// A path that does not exist throws QueueFileError; it is not read as an empty queue.
TEST(QueueFile, AMissingFileIsAnErrorNotAnEmptyQueue) {
    test::TempDir dir;
    QueueTable table;
    EXPECT_THROW(LoadQueueFile(dir / "none.DAT", table), QueueFileError);
}

} // namespace
} // namespace tarvik
