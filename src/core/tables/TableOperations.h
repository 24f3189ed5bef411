// The two small table operations of the main window. Both swallow every error, leaving the table
// as far as they got: they serve commands and housekeeping that must never fail loudly.
#pragma once

#include "core/tables/RecordTable.h"

#include <cstddef>
#include <string_view>

namespace tarvik {

// Sets the named field of the record at `position` (0 = first). Nothing happens on an empty table.
template <class Record>
void SetRecordField(RecordTable<Record>& table, FieldValue value, std::string_view fieldName,
                    std::size_t position) {
    try {
        if (table.empty())
            return;
        auto field = FindField(Record::Fields, fieldName);
        if (!field || position >= table.count())
            return;
        UpdateHold hold(table);
        table.setField(position, *field, std::move(value));
    } catch (...) {
    }
}

// Replaces the named field's value in every record that holds `oldValue`.
template <class Record>
void ReplaceFieldValue(RecordTable<Record>& table, std::string_view fieldName, const FieldValue& oldValue,
                       const FieldValue& newValue) {
    try {
        if (table.empty())
            return;
        auto field = FindField(Record::Fields, fieldName);
        if (!field)
            return;
        UpdateHold hold(table);
        std::size_t from = 0;
        for (auto times = table.countWhere(*field, oldValue); times > 0; --times) {
            auto row = table.locate(*field, oldValue, from);
            if (!row)
                break;
            table.setField(*row, *field, newValue);
            // A replacement equal to the old value would be found again for ever.
            from = *row + 1;
        }
    } catch (...) {
    }
}

} // namespace tarvik
