// Mends an NZB file that the XML reader rejects: escapes bare ampersands and angle brackets inside
// attribute values, replaces bytes above 127, and keeps the replaced version as a backup.
#pragma once

#include "core/interfaces/Prompter.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

inline const std::string EncodePromptText = "The file is not properly encoded. Would you like to encode now?";
inline const std::string EncodePromptCaption = "Encode Prompt";
inline const std::string EncodingCancelledText = "Encoding cancelled!";
inline const std::string EncodingCompleteText = "Encoding complete! Please re-import the file.";

// One line, without its line end: bytes above 127 become "~", an "&" with no ";" among the six
// characters after it becomes "&amp;", and "<" and ">" between an attribute's opening ="
// and its closing quote become "&lt;" and "&gt;".
std::string RepairNzbLine(std::string_view line);

// Every line of `text` repaired and followed by CR LF. A line ends at LF or CR LF; a lone CR is
// dropped.
std::string RepairNzbText(std::string_view text);

// Asks the person first; on anything but yes shows "Encoding cancelled!" and touches no file.
// Otherwise writes the repaired text to path + ".tmp", keeps the current file as path + ".org"
// unless that backup exists already, puts the repaired text in place and shows "Encoding
// complete! ...". Returns whether the file was rewritten. Throws FileError when the file cannot be
// read or the repaired text cannot be written; the file and its backup are then untouched.
bool RepairNzbFile(const std::filesystem::path& path, Prompter& prompter);

} // namespace tarvik
