// The RAR 4/5 archives of another project's test suite, kept in the shared folder with a manifest
// of what each holds: an outside check of the unpacker. They are not part of this project.
#include "unpack/Unpack.h"

#include "UnpackFixture.h"

#include <cstdlib>
#include <fstream>
#include <nettle/sha2.h>
#include <set>
#include <sstream>

namespace tarvik::unpack {
namespace {

using namespace tarvik::unpack::test;

// TARVIK_PEER_FIXTURES replaces the fixed folder; either way the archives sit in an archives
// subfolder.
fs::path PeerFolder() {
    if (const char* dir = std::getenv("TARVIK_PEER_FIXTURES"))
        return fs::path(dir) / "archives";
    return "/work/shared/peer-fixtures/archives";
}

// Nettle's SHA-256 of the bytes as 64 lower-case hex digits, the form in which the manifest's
// sha256 values are compared.
std::string Sha256Hex(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (auto b : digest) {
        // High nibble first, so byte 0xa5 gives "a5".
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// One entry of the manifest: its members by name, values as their text.
using ManifestEntry = std::map<std::string, std::string>;

// The manifest's entry lists are arrays of flat objects of strings, numbers and booleans.
class EntryListReader {
public:
    // text_ is a view, so the text must outlive the reader; in ReadManifest the column string does
    // while read() runs.
    explicit EntryListReader(std::string_view text) : text_(text) {}

    // Commas between items are optional and a trailing comma is accepted. Any other character
    // where a bracket or brace belongs makes expect throw.
    std::vector<ManifestEntry> read() {
        std::vector<ManifestEntry> entries;
        expect('[');
        // At the end of the text peek gives '\0', so an unclosed list ends in an exception from
        // expect rather than a loop.
        while (peek() != ']') {
            entries.push_back(object());
            if (peek() == ',')
                ++pos_;
        }
        expect(']');
        return entries;
    }

private:
    ManifestEntry object() {
        ManifestEntry entry;
        expect('{');
        while (peek() != '}') {
            auto key = string();
            expect(':');
            // A value starting with a quote is read as a string; anything else is the raw text up
            // to the next comma or brace. A boolean therefore arrives as the text "true".
            entry[key] = peek() == '"' ? string() : bare();
            if (peek() == ',')
                ++pos_;
        }
        expect('}');
        return entry;
    }
    std::string string() {
        expect('"');
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size())
                ++pos_;
            value += text_[pos_++];
        }
        expect('"');
        return value;
    }
    std::string bare() {
        std::string value;
        // Stops at a comma or closing brace without consuming it, leaving that to object().
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}')
            value += text_[pos_++];
        return value;
    }
    char peek() {
        // Only spaces are skipped. Tabs and newlines cannot occur, since the column comes from one
        // line split on tabs.
        while (pos_ < text_.size() && text_[pos_] == ' ')
            ++pos_;
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    void expect(char c) {
        if (peek() != c)
            throw std::runtime_error(std::string("manifest entries: expected ") + c);
        ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// One manifest line: the name from the first column, the expected outcome from the third, volume
// paths from the fourth, entries from the fifth.
struct ManifestCase {
    std::string name, outcome;
    std::vector<fs::path> files;
    std::vector<ManifestEntry> entries;
};

std::vector<ManifestCase> ReadManifest(const fs::path& file) {
    std::ifstream in(file);
    std::vector<ManifestCase> cases;
    std::string line;
    // The first line that is neither empty nor a comment is a header of column names and is
    // skipped.
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> columns;
        std::stringstream fields(line);
        for (std::string column; std::getline(fields, column, '\t');)
            columns.push_back(column);
        if (header) {
            header = false;
            continue;
        }
        if (columns.size() < 5)
            throw std::runtime_error("manifest line with too few columns: " + line);
        ManifestCase c{columns[0], columns[2], {}, EntryListReader(columns[4]).read()};
        std::stringstream files(columns[3]);
        // Volume names are separated by whitespace and resolved against the manifest's folder,
        // keeping the manifest's order.
        for (std::string f; files >> f;)
            c.files.push_back(file.parent_path() / f);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Checks one expected entry below out: folders and files by kind, files also by size and SHA-256,
// and symlinks only when one was made. symlink_status does not follow links, so a link standing in
// for a file or folder fails the check.
void CheckUnpackedEntry(const ManifestEntry& e, const fs::path& out) {
    const auto path = out / e.at("path");
    const auto& type = e.at("type");
    std::error_code ec;
    if (type == "dir") {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path, ec))) << e.at("path");
    } else if (type == "file") {
        // ASSERT returns from this helper only, so a missing file skips its size and hash checks
        // but not the other entries.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path, ec))) << e.at("path");
        auto bytes = tarvik::test::ReadFileOrEmpty(path);
        // The manifest keeps sizes as text, so the size read is compared in decimal form.
        EXPECT_EQ(std::to_string(bytes.size()), e.at("size")) << e.at("path");
        EXPECT_EQ(Sha256Hex(bytes), e.at("sha256")) << e.at("path");
    } else if (type == "symlink" && fs::is_symlink(fs::symlink_status(path, ec))) {
        // Made or left out, both fine; made, it points where the archive says.
        EXPECT_EQ(fs::read_symlink(path).string(), e.at("target")) << e.at("path");
    }
}

TEST(PeerArchives, EachCaseEndsAsItsManifestSays) {
    const auto folder = PeerFolder();
    if (!fs::exists(folder / "MANIFEST.tsv"))
        GTEST_SKIP() << "no peer fixtures at " << folder;
    const auto cases = ReadManifest(folder / "MANIFEST.tsv");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case name to every failure in this iteration. An ASSERT ends the
        // whole test, not just this case.
        SCOPED_TRACE(c.name);
        // The volumes are found as one set, in the manifest's order.
        auto sets = FindArchiveSets(c.files);
        ASSERT_EQ(sets.size(), 1u);
        // The manifest lists the volumes in reading order, so the set's order must match it
        // exactly.
        EXPECT_EQ(sets[0].volumes, c.files);

        // A fresh folder per case, removed when the iteration ends.
        tarvik::test::TempDir dir;
        const auto out = dir / "release" / "out";
        // Absolute entry paths that do not exist yet are noted before unpacking, so the refused
        // case can check afterwards that nothing was written there.
        std::set<std::string> absentBefore;
        for (const auto& e : c.entries)
            if (e.at("path").starts_with("/") && !fs::exists(e.at("path")))
                absentBefore.insert(e.at("path"));

        // out lies inside release, so anything written next to out shows up in the release tree.
        auto result = UnpackArchiveSet(sets[0], out);
        if (c.outcome == "unpacked") {
            EXPECT_EQ(result.outcome, UnpackOutcome::Unpacked) << result.message;
            for (const auto& e : c.entries)
                CheckUnpackedEntry(e, out);
        } else if (c.outcome == "encrypted") {
            EXPECT_EQ(result.outcome, UnpackOutcome::Encrypted) << result.message;
            EXPECT_EQ(result.message, EncryptedArchiveText);
            // An encrypted set leaves no output folder at all.
            EXPECT_FALSE(fs::exists(out));
        } else if (c.outcome == "refused") {
            EXPECT_EQ(result.outcome, UnpackOutcome::Refused) << result.message;
            std::set<std::string> refused;
            for (const auto& r : result.refused)
                refused.insert(r.name);
            for (const auto& e : c.entries) {
                // Entries marked refuse must be named among the refused; the others must still be
                // unpacked correctly.
                if (e.at("refuse") == "true")
                    EXPECT_EQ(refused.count(e.at("path")), 1u) << e.at("path");
                else
                    CheckUnpackedEntry(e, out);
            }
            // Nothing beside the release folder's own, nothing at an absolute name.
            EXPECT_EQ(Tree(dir / "release").size(), Tree(out).size() + 1);
            for (const auto& absolute : absentBefore)
                EXPECT_FALSE(fs::exists(absolute)) << absolute;
        } else {
            // An outcome outside the three known ones fails the case rather than passing it
            // unchecked.
            ADD_FAILURE() << "unknown outcome " << c.outcome;
        }
        // The archive is left as it is, whatever came of it.
        for (const auto& f : c.files)
            EXPECT_TRUE(fs::exists(f)) << f;
    }
}

} // namespace
} // namespace tarvik::unpack
