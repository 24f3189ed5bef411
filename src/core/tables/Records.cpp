#include "core/tables/Records.h"

#include <utility>

namespace tarvik {
namespace {

std::int64_t integer(FieldValue& value) {
    return std::get<std::int64_t>(value);
}
std::string text(FieldValue& value) {
    return std::move(std::get<std::string>(value));
}

} // namespace

const std::array<FieldInfo, ResultRecord::FieldCount> ResultRecord::Fields = {{
    {"EntryType", FieldType::Int64, 0},
    {"EntrySize", FieldType::Int64, 0},
    {"SubjectID", FieldType::Int64, 0},
    {"AvailableSegments", FieldType::Int64, 0},
    {"TotalSegments", FieldType::Int64, 0},
    {"FileSize", FieldType::Int64, 0},
    {"Subject", FieldType::Text, 256},
    {"Poster", FieldType::Text, 256},
    {"Date", FieldType::Text, 20},
    {"Newsgroups", FieldType::Text, 256},
    {"Image", FieldType::Blob, 0},
}};

FieldValue ResultRecord::get(std::size_t field) const {
    switch (field) {
    case fEntryType:
        return EntryType;
    case fEntrySize:
        return EntrySize;
    case fSubjectID:
        return SubjectID;
    case fAvailableSegments:
        return AvailableSegments;
    case fTotalSegments:
        return TotalSegments;
    case fFileSize:
        return FileSize;
    case fSubject:
        return Subject;
    case fPoster:
        return Poster;
    case fDate:
        return Date;
    case fNewsgroups:
        return Newsgroups;
    case fImage:
        return Image;
    default:
        return std::int64_t{0};
    }
}

void ResultRecord::set(std::size_t field, FieldValue value) {
    switch (field) {
    case fEntryType:
        EntryType = integer(value);
        break;
    case fEntrySize:
        EntrySize = integer(value);
        break;
    case fSubjectID:
        SubjectID = integer(value);
        break;
    case fAvailableSegments:
        AvailableSegments = integer(value);
        break;
    case fTotalSegments:
        TotalSegments = integer(value);
        break;
    case fFileSize:
        FileSize = integer(value);
        break;
    case fSubject:
        Subject = FitText(text(value), Fields[fSubject].size);
        break;
    case fPoster:
        Poster = FitText(text(value), Fields[fPoster].size);
        break;
    case fDate:
        Date = FitText(text(value), Fields[fDate].size);
        break;
    case fNewsgroups:
        Newsgroups = FitText(text(value), Fields[fNewsgroups].size);
        break;
    case fImage:
        Image = text(value);
        break;
    default:
        break;
    }
}

void ResultRecord::fitToFieldSizes() {
    Subject = FitText(std::move(Subject), Fields[fSubject].size);
    Poster = FitText(std::move(Poster), Fields[fPoster].size);
    Date = FitText(std::move(Date), Fields[fDate].size);
    Newsgroups = FitText(std::move(Newsgroups), Fields[fNewsgroups].size);
}

const std::array<FieldInfo, QueueRecord::FieldCount> QueueRecord::Fields = {{
    {"SubjectID", FieldType::Text, 64},
    {"AvailableSegments", FieldType::Int64, 0},
    {"TotalSegments", FieldType::Int64, 0},
    {"FileSize", FieldType::Int64, 0},
    {"Subject", FieldType::Text, 256},
    {"Progress", FieldType::Int32, 0},
    {"Status", FieldType::Text, 64},
    {"Filename", FieldType::Text, 256},
    {"ImportFile", FieldType::Text, 256},
    {"NewsGroups", FieldType::Text, 256},
    {"Segments", FieldType::Blob, 0},
    {"Server", FieldType::Text, 64},
}};

FieldValue QueueRecord::get(std::size_t field) const {
    switch (field) {
    case fSubjectID:
        return SubjectID;
    case fAvailableSegments:
        return AvailableSegments;
    case fTotalSegments:
        return TotalSegments;
    case fFileSize:
        return FileSize;
    case fSubject:
        return Subject;
    case fProgress:
        return std::int64_t{Progress};
    case fStatus:
        return Status;
    case fFilename:
        return Filename;
    case fImportFile:
        return ImportFile;
    case fNewsGroups:
        return NewsGroups;
    case fSegments:
        return Segments;
    case fServer:
        return Server;
    default:
        return std::int64_t{0};
    }
}

void QueueRecord::set(std::size_t field, FieldValue value) {
    switch (field) {
    case fSubjectID:
        SubjectID = FitText(text(value), Fields[fSubjectID].size);
        break;
    case fAvailableSegments:
        AvailableSegments = integer(value);
        break;
    case fTotalSegments:
        TotalSegments = integer(value);
        break;
    case fFileSize:
        FileSize = integer(value);
        break;
    case fSubject:
        Subject = FitText(text(value), Fields[fSubject].size);
        break;
    case fProgress:
        Progress = static_cast<std::int32_t>(integer(value));
        break;
    case fStatus:
        Status = FitText(text(value), Fields[fStatus].size);
        break;
    case fFilename:
        Filename = FitText(text(value), Fields[fFilename].size);
        break;
    case fImportFile:
        ImportFile = FitText(text(value), Fields[fImportFile].size);
        break;
    case fNewsGroups:
        NewsGroups = FitText(text(value), Fields[fNewsGroups].size);
        break;
    case fSegments:
        Segments = text(value);
        break;
    case fServer:
        Server = FitText(text(value), Fields[fServer].size);
        break;
    default:
        break;
    }
}

void QueueRecord::fitToFieldSizes() {
    SubjectID = FitText(std::move(SubjectID), Fields[fSubjectID].size);
    Subject = FitText(std::move(Subject), Fields[fSubject].size);
    Status = FitText(std::move(Status), Fields[fStatus].size);
    Filename = FitText(std::move(Filename), Fields[fFilename].size);
    ImportFile = FitText(std::move(ImportFile), Fields[fImportFile].size);
    NewsGroups = FitText(std::move(NewsGroups), Fields[fNewsGroups].size);
    Server = FitText(std::move(Server), Fields[fServer].size);
}

} // namespace tarvik
