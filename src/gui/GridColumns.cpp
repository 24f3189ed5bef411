#include "gui/GridColumns.h"

#include "core/tables/Records.h"

#include <array>

namespace tarvik {
namespace {

using R = ResultRecord;
using Q = QueueRecord;

const std::array<GridColumn, 12> resultColumns = {{
    {"Subject", R::fSubject, false, ColumnKind::Text, 491, &Settings::Grid1SubjectWidth},
    {"Group", R::fNewsgroups, false, ColumnKind::Text, 124, &Settings::Grid1NewsGroupsWidth},
    {"Size (KB)", R::fFileSize, false, ColumnKind::Number, 123, &Settings::Grid1FileSizeWidth},
    {"AvailableSegments", R::fAvailableSegments, true, ColumnKind::Number, 0, nullptr},
    {"Date", R::fDate, false, ColumnKind::Text, 143, &Settings::Grid1DateWidth},
    {"RecId", kRecIdField, true, ColumnKind::Number, 0, nullptr},
    {"EntryType", R::fEntryType, true, ColumnKind::Number, 0, nullptr},
    {"EntrySize", R::fEntrySize, true, ColumnKind::Number, 0, nullptr},
    {"SubjectID", R::fSubjectID, true, ColumnKind::Number, 0, nullptr},
    {"TotalSegments", R::fTotalSegments, true, ColumnKind::Number, 0, nullptr},
    {"Poster", R::fPoster, true, ColumnKind::Text, 0, nullptr},
    {"Complete", R::fImage, false, ColumnKind::Picture, 143, &Settings::Grid1ImageWidth},
}};

const std::array<GridColumn, 14> queueColumns = {{
    {"RecId", kRecIdField, true, ColumnKind::Number, 0, nullptr},
    {"SubjectID", Q::fSubjectID, true, ColumnKind::Text, 0, nullptr},
    {"AvailableSegments", Q::fAvailableSegments, true, ColumnKind::Number, 0, nullptr},
    {"TotalSegments", Q::fTotalSegments, true, ColumnKind::Number, 0, nullptr},
    {"Subject", Q::fSubject, false, ColumnKind::Text, 268, &Settings::Grid2SubjectWidth},
    {"Size (KB)", Q::fFileSize, false, ColumnKind::Number, 72, &Settings::Grid2FileSizeWidth},
    {"Progress", Q::fProgress, false, ColumnKind::Progress, 60, &Settings::Grid2ProgessWidth},
    {"Server", Q::fServer, false, ColumnKind::Text, 94, &Settings::Grid2ServerWidth},
    {"Group", Q::fNewsGroups, false, ColumnKind::Text, 124, &Settings::Grid2NewsGroupsWidth},
    {"Status", Q::fStatus, false, ColumnKind::Text, 91, &Settings::Grid2StatusWidth},
    {"Filename", Q::fFilename, false, ColumnKind::Text, 172, &Settings::Grid2FilenameWidth},
    // Where the entry's release stands after its download (verifying, repairing, done, ...).
    {"Release", Q::fRelease, false, ColumnKind::Text, 120, nullptr},
    {"ImportFile", Q::fImportFile, true, ColumnKind::Text, 0, nullptr},
    {"Segments", Q::fSegments, true, ColumnKind::Text, 0, nullptr},
}};

} // namespace

std::span<const GridColumn> ResultGridColumns() {
    return resultColumns;
}

std::span<const GridColumn> QueueGridColumns() {
    return queueColumns;
}

int ColumnOfField(std::span<const GridColumn> columns, int field) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].field == field)
            return static_cast<int>(i);
    return -1;
}

} // namespace tarvik
