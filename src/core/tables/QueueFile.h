// The saved download queue: every field of every queue record, in table order.
//
// Layout (integers little-endian): the magic "TRVKQUE", a format version (u32), the field
// definitions (u32 count; per field: type u8, size u32, name length u16, name), the record count
// (u64), then per record every field in definition order (Int32 as 4 bytes, Int64 as 8, text and
// blob as u32 length and bytes), and last a SHA-256 of everything before it. Fields are matched by
// name on reading, so a file written with more or fewer fields still loads.
#pragma once

#include "core/tables/RecordTable.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// A queue file that cannot be read: the message names the file and what is wrong with it.
class QueueFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string SerializeQueue(const QueueTable& table);
// Throws QueueFileError; `fileName` only goes into the message.
std::vector<QueueRecord> ParseQueue(std::string_view bytes, const std::string& fileName);

// Writes the whole table atomically.
void SaveQueueFile(const std::filesystem::path& path, const QueueTable& table);
// Replaces the table's rows with the file's; on an error the table is left as it was.
void LoadQueueFile(const std::filesystem::path& path, QueueTable& table);

} // namespace tarvik
