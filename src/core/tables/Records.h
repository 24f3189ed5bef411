// The two record layouts of the program: a posted file found by a search, and a file to download.
// Each record's field table (in Records.cpp) gives every enumerator below its name, type, size and
// member; `Fields`, `get`, `set` and `fitToFieldSizes` all go by it.
#pragma once

#include "core/tables/Fields.h"

#include <array>
#include <cstdint>
#include <string>

namespace tarvik {

// One posted file of a search answer. Fields in layout order.
struct ResultRecord {
    std::int64_t EntryType = 0;
    std::int64_t EntrySize = 0;
    std::int64_t SubjectID = 0;
    std::int64_t AvailableSegments = 0;
    std::int64_t TotalSegments = 0;
    std::int64_t FileSize = 0; // kilobytes
    std::string Subject;
    std::string Poster;
    std::string Date;
    std::string Newsgroups;
    std::string Image; // picture bytes of the complete/incomplete mark
    // Where a newznab indexer's release comes from, for fetching its NZB when it is queued: the
    // indexer's address (its key stays in the settings), the release's guid and the NZB link it
    // gave. Empty for the index service's files. Not fields: no grid shows them.
    std::string IndexerUrl;
    std::string ReleaseGuid;
    std::string NzbUrl;

    enum Field : std::size_t {
        fEntryType,
        fEntrySize,
        fSubjectID,
        fAvailableSegments,
        fTotalSegments,
        fFileSize,
        fSubject,
        fPoster,
        fDate,
        fNewsgroups,
        fImage,
        FieldCount
    };
    static const std::array<FieldInfo, FieldCount> Fields;

    FieldValue get(std::size_t field) const;
    // Integers into integer fields, bytes into text and blob fields; throws std::bad_variant_access
    // for a value of the other kind.
    void set(std::size_t field, FieldValue value);
    void fitToFieldSizes();
    bool operator==(const ResultRecord&) const = default;
};

// One entry of the download queue. Fields in layout order, which is also the queue file's order.
struct QueueRecord {
    std::string SubjectID;
    std::int64_t AvailableSegments = 0;
    std::int64_t TotalSegments = 0;
    std::int64_t FileSize = 0; // kilobytes
    std::string Subject;
    std::int32_t Progress = 0; // 0..10000
    std::string Status;
    std::string Filename;
    std::string ImportFile;
    std::string NewsGroups;
    std::string Segments; // message-ids, see SegmentList.h
    std::string Server;
    // Where the release the entry belongs to stands (verifying, repairing, done, ...); empty until
    // its post-processing starts. Kept in the queue file, so a release cut off goes on next time.
    std::string Release;

    enum Field : std::size_t {
        fSubjectID,
        fAvailableSegments,
        fTotalSegments,
        fFileSize,
        fSubject,
        fProgress,
        fStatus,
        fFilename,
        fImportFile,
        fNewsGroups,
        fSegments,
        fServer,
        fRelease,
        FieldCount
    };
    static const std::array<FieldInfo, FieldCount> Fields;

    FieldValue get(std::size_t field) const;
    void set(std::size_t field, FieldValue value);
    void fitToFieldSizes();
    bool operator==(const QueueRecord&) const = default;
};

// Progress of a finished entry: the whole bar.
inline constexpr std::int32_t ProgressComplete = 10000;

} // namespace tarvik
