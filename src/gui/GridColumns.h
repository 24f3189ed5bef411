// The columns of the result grid and the queue grid: which field each shows, its header text,
// whether it is hidden, and which settings field keeps its width.
#pragma once

#include "core/settings/Settings.h"

#include <QString>

#include <span>

namespace tarvik {

enum class ColumnKind { Text, Number, Progress, Picture };

struct GridColumn {
    const char* header;
    int field; // index into the record's Fields, or kRecIdField
    bool hidden;
    ColumnKind kind;
    int designedWidth;         // 0 for hidden columns
    int Settings::*widthField; // null for hidden columns
};

inline constexpr int kRecIdField = -1;

// cxGrid1, over the result layout.
std::span<const GridColumn> ResultGridColumns();
// cxGrid2, over the queue layout.
std::span<const GridColumn> QueueGridColumns();

// Position of the column that shows `field`, or -1.
int ColumnOfField(std::span<const GridColumn> columns, int field);

} // namespace tarvik
