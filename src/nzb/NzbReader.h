// Reads an NZB file into the file records of one import: one item per file element, in document
// order, with its groups and segments.
#pragma once

#include "core/tables/SegmentList.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tarvik {

// The file is not well-formed XML. The repair may mend it; nothing else about the file is known.
class NzbParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file is well-formed XML but not an NZB file the import can use (a missing attribute, a
// number that is no number, a group before any file, ...).
class NzbFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both throw NzbParseError or NzbFormatError; ReadNzbFile also FileError when the file cannot be
// read. Entity references are resolved and CDATA sections are read as text.
TImportFileList ReadNzbFile(const std::filesystem::path& path);
TImportFileList ReadNzbText(std::string_view bytes);

} // namespace tarvik
