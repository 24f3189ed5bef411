// Which release a posted file belongs to. Newznab clients list releases, not files: the files of
// one post share their poster and their subject once the counters and the file's own name are
// taken out ("[03/14] - "Name.part02.rar" yEnc (1/50)" and "[14/14] - "Name.vol07+08.par2" yEnc
// (1/9)" are both "[/14] - "name" yEnc" of release "Name").
#pragma once

#include <string>
#include <string_view>

namespace tarvik::indexd {

struct ReleaseTag {
    std::string key;  // equal for the files of one release
    std::string name; // what a client shows: the files' common name, or the subject without counters
};

ReleaseTag ReleaseOfPost(std::string_view poster, std::string_view subject);

// A file name without the endings that tell the files of one release apart: archive volumes
// (".part02.rar", ".r07", ".7z.001"), repair files (".vol07+08.par2") and, once, the type of the
// file itself (".mkv", ".nfo").
std::string ReleaseBaseName(std::string_view fileName);

} // namespace tarvik::indexd
