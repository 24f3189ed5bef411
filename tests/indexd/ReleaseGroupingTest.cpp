// Which files of the header scan form one release: the files of a post share a tag, files of
// other posts do not.
#include "indexd/ReleaseGrouping.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tarvik::indexd {
namespace {

// Every file of a post, including its par2, volume and nfo files, must share the key of the post's
// first file. The name comes from the quoted file name without its endings, or from the words
// before the file counter when there is no quoted name. The third post shows that "archive.r00"
// still joins "Archive.7z.001".
TEST(ReleaseGrouping, FilesOfOnePostShareTheirTagAndName) {
    const struct {
        std::vector<std::string> subjects; // one post's files
        std::string name;
    } posts[] = {
        {{"[01/14] - \"Trip.Photos.part01.rar\" yEnc (1/50)",
          "[02/14] - \"Trip.Photos.part02.rar\" yEnc (1/50)", "[13/14] - \"Trip.Photos.par2\" yEnc (1/1)",
          "[14/14] - \"Trip.Photos.vol07+08.par2\" yEnc (1/9)", "[12/14] - \"Trip.Photos.nfo\" yEnc (1/1)"},
         "Trip.Photos"},
        {{"Show.S01E01 [1/3] - \"show.s01e01.mkv\" yEnc (01/80)",
          "Show.S01E01 [2/3] - \"show.s01e01.mkv.par2\" yEnc (1/1)",
          "Show.S01E01 [3/3] - \"show.s01e01.mkv.vol0+1.PAR2\" yEnc (1/2)"},
         "show.s01e01"},
        {{"(1/3) \"Archive.7z.001\" yEnc (1/10)", "(2/3) \"Archive.7z.002\" yEnc (1/10)",
          "(3/3) \"archive.r00\" yEnc (1/2)"},
         "Archive"},
        {{"Some words without a name [1/2] yEnc (1/4)", "Some words without a name [2/2] yEnc (1/1)"},
         "Some words without a name"},
    };
    std::set<std::string> keys;
    for (const auto& post : posts) {
        // The poster is part of the input, so the key depends on who posted.
        const auto first = ReleaseOfPost("poster <p@x>", post.subjects.front());
        EXPECT_EQ(first.name, post.name) << post.subjects.front();
        for (const auto& subject : post.subjects)
            EXPECT_EQ(ReleaseOfPost("poster <p@x>", subject).key, first.key) << subject;
        // Collecting the keys lets the size check below prove that every post got a key of its
        // own.
        keys.insert(first.key);
        // Another poster's files are another release.
        EXPECT_NE(ReleaseOfPost("other <o@x>", post.subjects.front()).key, first.key);
    }
    EXPECT_EQ(keys.size(), std::size(posts));
}

// Posts stay apart when only the file count differs (5 against 6), only the base name differs, or
// only the words before the counter differ while the quoted file name is the same.
TEST(ReleaseGrouping, PostsThatDifferInNameOrFileCountAreApart) {
    const std::pair<std::string, std::string> apart[] = {
        {"[1/5] - \"Trip.Photos.part1.rar\" yEnc (1/2)", "[1/6] - \"Trip.Photos.part1.rar\" yEnc (1/2)"},
        {"[1/5] - \"Trip.Photos.part1.rar\" yEnc (1/2)", "[1/5] - \"Trip.Videos.part1.rar\" yEnc (1/2)"},
        {"Movie.2012.720p [1/2] - \"m.mkv\" yEnc (1/2)", "Movie.2012.1080p [1/2] - \"m.mkv\" yEnc (1/2)"},
    };
    for (const auto& [a, b] : apart)
        EXPECT_NE(ReleaseOfPost("p", a).key, ReleaseOfPost("p", b).key) << a << " / " << b;
}

// Only recognised endings are removed, and they can stack: "Name.mkv.vol0+1.par2" loses both the
// repair and the type ending. Parts such as ".Set", ".720p" or "-GRP" stay, and ".rar" on its own
// is kept whole, not cut to an empty name.
TEST(ReleaseGrouping, BaseNamesLoseVolumeRepairAndTypeEndingsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"Name.part07.rar", "Name"},
        {"Name.vol031+32.par2", "Name"},
        {"Name.r17", "Name"},
        {"Name.7z.013", "Name"},
        {"Name.mkv", "Name"},
        {"Name.Set.part1.rar", "Name.Set"},
        {"Name.Set", "Name.Set"},
        {"Name.S01E01.720p", "Name.S01E01.720p"},
        {"Movie.x264-GRP", "Movie.x264-GRP"},
        {".rar", ".rar"},
        {"plain", "plain"},
        {"Name.mkv.vol0+1.par2", "Name"},
    };
    for (const auto& [file, base] : cases)
        EXPECT_EQ(ReleaseBaseName(file), base) << file;
}

} // namespace
} // namespace tarvik::indexd
