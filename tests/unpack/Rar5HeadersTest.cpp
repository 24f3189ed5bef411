#include "unpack/Rar5Headers.h"

#include "support/Rar5Writer.h"

#include <gtest/gtest.h>

namespace tarvik::unpack {
namespace {

using test::Rar5Member;

Rar5Encryption Scan(const std::string& bytes) {
    return ScanRar5Headers(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Rar5Headers, EncryptionRecordsAndEncryptedHeadersAreFound) {
    const std::vector<Rar5Member> plain{{"a.txt", "alpha"}, test::Rar5Folder("dir"), {"c.txt", "gamma"}};
    auto withSecret = plain;
    withSecret.push_back(test::Rar5Encrypted("b.txt", "beta"));
    withSecret.push_back(test::Rar5Symlink("link", "a.txt"));

    auto none = Scan(test::Rar5Bytes(plain));
    EXPECT_TRUE(none.rar5 && none.complete);
    EXPECT_FALSE(none.any());

    auto one = Scan(test::Rar5Bytes(withSecret));
    EXPECT_TRUE(one.complete);
    EXPECT_EQ(one.encryptedFiles, 1u);
    EXPECT_EQ(one.encryptedNames, std::vector<std::string>{"b.txt"});

    auto headers = Scan(test::Rar5Bytes(plain, true));
    EXPECT_TRUE(headers.headersEncrypted);
    EXPECT_TRUE(headers.any());

    EXPECT_FALSE(Scan("Rar!\x1a\x07\x00 RAR 4 signature").rar5);
}

// Volumes come from the network: every cut and every lying length ends the walk without a
// finding and without reading past the bytes there are (the sanitizer build checks the latter).
TEST(Rar5Headers, CutAndLyingHeadersEndTheWalkSafely) {
    const auto whole = test::Rar5Bytes({{"a.txt", "alpha"}, test::Rar5Encrypted("b.txt", "beta")});
    // The encrypted member's header ends where its data starts: only from there on is it read.
    const auto dataStart = whole.find("beta");
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_EQ(Scan(whole.substr(0, cut)).encryptedFiles, cut >= dataStart ? 1u : 0u) << cut;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string sig("Rar!\x1a\x07\x01\x00", 8);
    const Case cases[] = {
        {"size vint without end",
         sig + std::string("\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 15)},
        {"header of 3 GiB", sig + std::string("\0\0\0\0\x80\x80\x80\x80\x0c", 9)},
        {"header past the end", sig + std::string("\0\0\0\0\x7f\x01\x00", 7)},
        {"zero size", sig + std::string("\0\0\0\0\x00", 5)},
    };
    for (const auto& c : cases) {
        auto r = Scan(c.bytes);
        EXPECT_TRUE(r.rar5) << c.what;
        EXPECT_FALSE(r.any()) << c.what;
        EXPECT_FALSE(r.complete) << c.what;
    }
}

// A header whose checksum does not match is not read: a damaged volume claims nothing.
TEST(Rar5Headers, AHeaderWithAWrongChecksumIsNotBelieved) {
    auto bytes = test::Rar5Bytes({test::Rar5Encrypted("b.txt", "beta")});
    auto r = Scan(bytes);
    ASSERT_EQ(r.encryptedFiles, 1u);
    // The main header is the first after the signature; flip a byte of the file header's name.
    auto at = bytes.find("b.txt");
    bytes[at] = 'c';
    r = Scan(bytes);
    EXPECT_EQ(r.encryptedFiles, 0u);
    EXPECT_FALSE(r.complete);
}

} // namespace
} // namespace tarvik::unpack
