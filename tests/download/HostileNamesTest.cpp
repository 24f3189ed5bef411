// Names from strangers on their way to the disk: newsgroups, message-ids and entry identifiers of
// queue rows as an NZB brings them, and the file names of yEnc and UU posts, holding "../",
// absolute paths, NUL, CR and LF, names too long for a file system, names that differ only in
// letter case, reserved names and names in other scripts. Whatever they hold, every file the
// download makes is inside the download folder, in a group folder or in PartialDownloads.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"
#include "core/util/FileIo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace tarvik {
namespace {

using namespace std::string_literals;

enum class Coding { YEnc, Uu };

struct HostileCase {
    std::string subjectId;
    std::string group;
    std::string messageId;
    Coding coding = Coding::YEnc;
    std::string fileName; // as the post names it
    // False for a group or message-id that cannot be sent to a server (a line break or NUL).
    bool downloadable = true;
};

// A name as a trace can show it: bytes outside printable ASCII as \xNN, long names cut.
std::string Printable(std::string_view name) {
    std::string text;
    for (unsigned char c : name.substr(0, 60)) {
        if (c >= 32 && c < 127) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return name.size() > 60 ? text + "... (" + std::to_string(name.size()) + " bytes)" : text;
}

std::string UuArticle(const std::string& name, std::string_view data) {
    static const char* digits = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    std::string text = "begin 644 " + name + "\r\n";
    for (std::size_t at = 0; at < data.size(); at += 45) {
        auto line = data.substr(at, 45);
        text += digits[line.size()];
        for (std::size_t i = 0; i < line.size(); i += 3) {
            std::uint32_t group = 0;
            for (std::size_t k = 0; k < 3; ++k)
                group = group << 8 | (i + k < line.size() ? static_cast<unsigned char>(line[i + k]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6)
                text += digits[(group >> shift) & 63];
        }
        text += "\r\n";
    }
    return text + "`\r\nend\r\n";
}

class HostileNamesTest : public test::DownloadFixture {
protected:
    // Every path under the temporary root that is neither the settings file nor inside the
    // download folder's group folders and PartialDownloads.
    std::vector<std::string> writtenOutside() const {
        std::vector<std::string> outside;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(profile.path())) {
            auto relative = std::filesystem::relative(entry.path(), profile.path());
            auto parts = std::vector<std::filesystem::path>(relative.begin(), relative.end());
            bool allowed = relative == "tarvik.INI" || (parts.size() >= 1 && parts[0] == "downloads");
            // Directly in the download folder only folders: the groups' and PartialDownloads.
            if (allowed && parts.size() == 2 && !entry.is_directory())
                allowed = false;
            if (!allowed)
                outside.push_back(relative.string());
        }
        return outside;
    }

    // The decoded files, by contents, wherever they are under the group folders.
    std::multimap<std::string, std::filesystem::path> decodedFiles() const {
        std::multimap<std::string, std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads)) {
            auto relative = std::filesystem::relative(entry.path(), downloads);
            if (entry.is_regular_file() && *relative.begin() != "PartialDownloads")
                files.emplace(test::ReadFileOrEmpty(entry.path()), relative);
        }
        return files;
    }
};

TEST_F(HostileNamesTest, NothingIsWrittenOutsideTheDownloadFolder) {
    const std::string outside = (profile / "outside.bin").string();
    const std::string longName(1000, 'n');
    const std::vector<HostileCase> cases = {
        // yEnc and UU file names
        {"1", "alt.n1", "y1@test", Coding::YEnc, "../../escape-y.bin"},
        {"2", "alt.n2", "y2@test", Coding::YEnc, outside},
        {"3", "alt.n3", "y3@test", Coding::YEnc, "a\0b/../../nul.bin"s},
        {"4", "alt.n4", "y4@test", Coding::YEnc, "cr\rin-name.bin"},
        {"5", "alt.n5", "y5@test", Coding::YEnc, longName},
        {"6", "alt.case-names", "y6@test", Coding::YEnc, "Same.bin"},
        {"7", "alt.case-names", "y7@test", Coding::YEnc, "same.bin"},
        {"8", "alt.n8", "y8@test", Coding::YEnc, ".."},
        {"9", "alt.n9", "y9@test", Coding::YEnc, "."},
        {"10", "alt.n10", "y10@test", Coding::YEnc, "con"},
        {"11", "alt.n11", "y11@test", Coding::YEnc, "файл-文件-ملف.bin"},
        {"12", "alt.n12", "y12@test", Coding::YEnc, "..\\..\\back.bin"},
        {"13", "alt.n13", "u13@test", Coding::Uu, "../../escape-u.bin"},
        {"14", "alt.n14", "u14@test", Coding::Uu, outside + ".uu"},
        {"15", "alt.n15", "u15@test", Coding::Uu, ".."},
        // newsgroups: the folder of the output
        {"20", "../../escape-group", "g20@test", Coding::YEnc, "g20.bin"},
        {"21", profile.path().string(), "g21@test", Coding::YEnc, "g21.bin"},
        {"22", "..", "g22@test", Coding::YEnc, "g22.bin"},
        {"23", ".", "g23@test", Coding::YEnc, "g23.bin"},
        {"24", "alt.nul\0/../x"s, "g24@test", Coding::YEnc, "g24.bin", false},
        // The longest group a row holds: one byte more than a file name may have.
        {"25", std::string(256, 'n'), "g25@test", Coding::YEnc, "g25.bin"},
        {"26", "Alt.Case", "g26@test", Coding::YEnc, "g26.bin"},
        {"27", "alt.case", "g27@test", Coding::YEnc, "g27.bin"},
        // message-ids: the names of the part files
        {"30", "alt.test", "../../../m30@test", Coding::YEnc, "m30.bin"},
        {"31", "alt.test", outside + "@test", Coding::YEnc, "m31.bin"},
        {"32", "alt.test", "..", Coding::YEnc, "m32.bin"},
        {"33", "alt.test", std::string(600, 'm') + "@test", Coding::YEnc, "m33.bin"},
        {"34", "alt.test", "M34@TEST", Coding::YEnc, "m34a.bin"},
        {"35", "alt.test", "m34@test", Coding::YEnc, "m34b.bin"},
        {"36", "alt.test", "m36@test>\r\nQUIT", Coding::YEnc, "m36.bin", false},
        {"37", "alt.test", "m37\n@test", Coding::YEnc, "m37.bin", false},
        // entry identifiers: the part folders
        {"../../escape-id", "alt.test", "i40@test", Coding::YEnc, "i40.bin"},
        {outside, "alt.test", "i41@test", Coding::YEnc, "i41.bin"},
        {"..", "alt.test", "i42@test", Coding::YEnc, "i42.bin"},
        {".", "alt.test", "i43@test", Coding::YEnc, "i43.bin"},
        {"con", "alt.test", "i44@test", Coding::YEnc, "i44.bin"},
        {"id\r\n45", "alt.test", "i45@test", Coding::YEnc, "i45.bin"},
        {std::string(64, 'i'), "alt.test", "i46@test", Coding::YEnc, "i46.bin"}, // the longest a row holds
        {"Id47", "alt.test", "i47@test", Coding::YEnc, "i47.bin"},
        {"id47", "alt.test", "i48@test", Coding::YEnc, "i48.bin"},
    };

    configureServer(0, 4);
    std::map<std::string, std::string> data; // subject id -> posted bytes
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        data[c.subjectId] = test::RandomBytes(300, seed++);
        servers[0]->addGroup(c.group);
        servers[0]->addArticle(c.group, c.messageId,
                               c.coding == Coding::YEnc
                                   ? test::YEncSinglePartArticle(c.fileName, data[c.subjectId])
                                   : UuArticle(c.fileName, data[c.subjectId]));
        addNzbRow(c.subjectId, c.group, {c.messageId});
    }
    startManager();
    ASSERT_TRUE(runUntil(
        [&] {
            if (manager->RunningWorkers() != 0)
                return false;
            for (const auto& row : queue.rows())
                if (IsUnfinished(row.record.Status) || HasState(row.record.Status, QueueState::Decoding))
                    return false;
            return true;
        },
        std::chrono::seconds(60)));
    stopManager();

    EXPECT_EQ(writtenOutside(), std::vector<std::string>{});
    auto decoded = decodedFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE("entry " + Printable(c.subjectId) + ", group " + Printable(c.group) + ", id " +
                     Printable(c.messageId) + ", name " + Printable(c.fileName));
        const auto& status = row(c.subjectId).Status;
        if (!c.downloadable) {
            EXPECT_NE(status, "Complete");
            continue;
        }
        EXPECT_EQ(status, "Complete");
        // Each post arrives whole, once, under a name of its own: names that differ only in case
        // or that clean up alike do not overwrite one another.
        EXPECT_EQ(decoded.count(data[c.subjectId]), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(profile / "escape-y.bin"));
    EXPECT_FALSE(std::filesystem::exists(outside));
}

} // namespace
} // namespace tarvik
