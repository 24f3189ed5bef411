/*
 * Tests the field tables of ResultRecord and QueueRecord. Each named field must read and write its
 * own member through get and set. Text fields are cut to their declared sizes while blobs stay
 * whole. set refuses a value of the wrong variant kind, keeps only the low 32 bits of Progress,
 * and ignores field numbers past the last field.
 */
#include "core/tables/Records.h"
#include "SampleRecords.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>

namespace tarvik {
namespace {

// A field as the tables and the queue file address it: by enumerator and by name.
struct NamedValue {
    // The field's enumerator, which must match the position FindField gives for the name.
    std::size_t field;
    const char* name;
    FieldValue value;
};

// Reads every field of `expected` by name and writes the same values into an empty record through
// the same fields: a field bound to another member, or two fields to one member, shows as a
// difference.
template <class Record>
void ExpectEachFieldIsItsOwnMember(const Record& expected, std::initializer_list<NamedValue> fields) {
    // The list must cover every field, so a field added to a record fails here until it is listed.
    ASSERT_EQ(fields.size(), Record::FieldCount);
    Record written;
    for (const auto& f : fields) {
        const auto at = FindField(Record::Fields, f.name);
        ASSERT_TRUE(at) << f.name;
        EXPECT_EQ(*at, f.field) << f.name;
        // Reading through the field index must give the expected value before that value is
        // written into the copy.
        EXPECT_EQ(expected.get(f.field), f.value) << f.name;
        written.set(f.field, f.value);
    }
    // The copy equals the original only if each set reached a different member and together they
    // filled them all.
    EXPECT_EQ(written, expected);
}

TEST(Records, EachFieldReadsAndWritesItsOwnMember) {
    ResultRecord result;
    // Each integer field gets a different number from 1 to 6, so two fields bound to one member
    // show as a mismatch.
    result.EntryType = 1;
    result.EntrySize = 2;
    result.SubjectID = 3;
    result.AvailableSegments = 4;
    result.TotalSegments = 5;
    result.FileSize = 6;
    result.Subject = "subject";
    result.Poster = "poster";
    result.Date = "date";
    result.Newsgroups = "groups";
    // The explicit length 5 keeps the trailing NUL, so the Image blob is checked with a zero byte
    // inside it.
    result.Image = std::string("\x89PNG\0", 5);
    ExpectEachFieldIsItsOwnMember(
        result, {
                    {ResultRecord::fEntryType, "EntryType", std::int64_t{1}},
                    {ResultRecord::fEntrySize, "EntrySize", std::int64_t{2}},
                    {ResultRecord::fSubjectID, "SubjectID", std::int64_t{3}},
                    {ResultRecord::fAvailableSegments, "AvailableSegments", std::int64_t{4}},
                    {ResultRecord::fTotalSegments, "TotalSegments", std::int64_t{5}},
                    {ResultRecord::fFileSize, "FileSize", std::int64_t{6}},
                    {ResultRecord::fSubject, "Subject", std::string("subject")},
                    {ResultRecord::fPoster, "Poster", std::string("poster")},
                    {ResultRecord::fDate, "Date", std::string("date")},
                    {ResultRecord::fNewsgroups, "Newsgroups", std::string("groups")},
                    {ResultRecord::fImage, "Image", std::string("\x89PNG\0", 5)},
                });

    // These values are those of SampleQueueRecord, the same ones the queue file test writes by
    // hand.
    const QueueRecord queued = SampleQueueRecord();
    ExpectEachFieldIsItsOwnMember(queued,
                                  {
                                      {QueueRecord::fSubjectID, "SubjectID", std::string("id")},
                                      {QueueRecord::fAvailableSegments, "AvailableSegments", std::int64_t{3}},
                                      {QueueRecord::fTotalSegments, "TotalSegments", std::int64_t{4}},
                                      {QueueRecord::fFileSize, "FileSize", std::int64_t{5}},
                                      {QueueRecord::fSubject, "Subject", std::string("subject")},
                                      {QueueRecord::fProgress, "Progress", std::int64_t{6}},
                                      {QueueRecord::fStatus, "Status", std::string("status")},
                                      {QueueRecord::fFilename, "Filename", std::string("file")},
                                      {QueueRecord::fImportFile, "ImportFile", std::string("import")},
                                      {QueueRecord::fNewsGroups, "NewsGroups", std::string("groups")},
                                      {QueueRecord::fSegments, "Segments", std::string("segments")},
                                      {QueueRecord::fServer, "Server", std::string("server")},
                                      {QueueRecord::fRelease, "Release", std::string("release")},
                                  });
}

TEST(Records, TextIsCutToItsFieldWhetherSetOrFittedAndBlobsAreKeptWhole) {
    const std::string longText(300, 't');
    ResultRecord result;
    // set cuts Date to its 20 bytes but keeps all 300 bytes of the Image blob.
    result.set(ResultRecord::fDate, longText);
    result.set(ResultRecord::fImage, longText);
    EXPECT_EQ(result.Date.size(), 20u);
    EXPECT_EQ(result.Image.size(), 300u);

    QueueRecord queued;
    queued.SubjectID = queued.Subject = queued.Status = queued.Filename = queued.ImportFile =
        queued.NewsGroups = queued.Server = queued.Segments = longText;
    // fitToFieldSizes cuts SubjectID, Status and Server to 64 bytes and the other texts to 256.
    // The Segments blob stays at 300.
    queued.fitToFieldSizes();
    EXPECT_EQ(queued.SubjectID.size(), 64u);
    EXPECT_EQ(queued.Subject.size(), 256u);
    EXPECT_EQ(queued.Status.size(), 64u);
    EXPECT_EQ(queued.Filename.size(), 256u);
    EXPECT_EQ(queued.ImportFile.size(), 256u);
    EXPECT_EQ(queued.NewsGroups.size(), 256u);
    EXPECT_EQ(queued.Server.size(), 64u);
    EXPECT_EQ(queued.Segments.size(), 300u);
}

TEST(Records, AValueOfTheOtherKindIsRefusedAndUnknownFieldsAreNothing) {
    QueueRecord queued;
    // A value of the other variant kind throws bad_variant_access. The comparison that follows
    // shows that neither failed set changed the record.
    EXPECT_THROW(queued.set(QueueRecord::fStatus, std::int64_t{1}), std::bad_variant_access);
    EXPECT_THROW(queued.set(QueueRecord::fProgress, std::string("1")), std::bad_variant_access);
    EXPECT_EQ(queued, QueueRecord{});

    // Progress is kept in 32 bits: a wider value keeps its low bits.
    queued.set(QueueRecord::fProgress, std::int64_t{0x1'0000'0005});
    EXPECT_EQ(queued.Progress, 5);

    // FieldCount is one past the last field. set there is ignored, and get returns an int64 zero.
    queued.set(QueueRecord::FieldCount, std::string("x"));
    EXPECT_EQ(queued.get(QueueRecord::FieldCount), FieldValue(std::int64_t{0}));
    ResultRecord result;
    result.set(ResultRecord::FieldCount, std::int64_t{1});
    EXPECT_EQ(result, ResultRecord{});
    EXPECT_EQ(result.get(ResultRecord::FieldCount), FieldValue(std::int64_t{0}));
}

} // namespace
} // namespace tarvik
