// One line of the uuencode format turned back into its bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// The first character gives the byte count (its code minus 32, modulo 64; blank and "`" mean 0);
// each following character gives six bits the same way, four characters to three bytes. Appends
// the line's bytes to `out`; false, with nothing appended, when the line has too few characters
// for the count it gives.
bool DecodeUuLine(std::string_view line, std::string& out);

} // namespace tarvik
