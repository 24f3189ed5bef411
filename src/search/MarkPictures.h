// The two marks of a result's "Complete" column as Windows bitmap images (13 by 14 pixels, 24 bits):
// a green tick on white for a file with every segment available, a red cross on white otherwise.
#pragma once

#include <string>

namespace tarvik {

const std::string& CompleteMarkPicture();
const std::string& IncompleteMarkPicture();

} // namespace tarvik
