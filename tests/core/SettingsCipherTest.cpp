#include "core/settings/SettingsCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tarvik {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> swapHalves(std::vector<std::uint8_t> block) {
    std::reverse(block.begin(), block.begin() + 4);
    std::reverse(block.begin() + 4, block.end());
    return block;
}

struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Eric Young's published ECB vectors, and from his key-length table the 8- and 16-byte keys.
const KnownAnswer kKnownAnswers[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
};

TEST(Blowfish, MatchesThePublishedVectors) {
    for (const auto& v : kKnownAnswers) {
        auto key = fromHex(v.key);
        Blowfish cipher(key, Blowfish::HalfOrder::BigEndian);
        auto block = fromHex(v.plain);
        cipher.encrypt(block);
        EXPECT_EQ(block, fromHex(v.cipher)) << "key " << v.key;
        cipher.decrypt(block);
        EXPECT_EQ(block, fromHex(v.plain)) << "key " << v.key;
    }
}

// Little-endian halves are the big-endian cipher seen through a byte swap of each half; a wrapper
// that forgot the swap, or swapped the whole block, would fail here.
TEST(Blowfish, LittleEndianHalvesAreTheSwappedVectors) {
    for (const auto& v : kKnownAnswers) {
        auto key = fromHex(v.key);
        Blowfish cipher(key, Blowfish::HalfOrder::LittleEndian);
        auto block = swapHalves(fromHex(v.plain));
        cipher.encrypt(block);
        EXPECT_EQ(block, swapHalves(fromHex(v.cipher))) << "key " << v.key;
    }
    auto key = fromHex("0123456789ABCDEF");
    auto little = fromHex("0123456789ABCDEF");
    auto big = little;
    Blowfish(key, Blowfish::HalfOrder::LittleEndian).encrypt(little);
    Blowfish(key, Blowfish::HalfOrder::BigEndian).encrypt(big);
    EXPECT_NE(little, big);
}

TEST(Blowfish, RejectsBadSizes) {
    std::vector<std::uint8_t> shortKey(7), longKey(57), key(16);
    EXPECT_THROW(Blowfish(shortKey, Blowfish::HalfOrder::BigEndian), std::invalid_argument);
    EXPECT_THROW(Blowfish(longKey, Blowfish::HalfOrder::BigEndian), std::invalid_argument);
    std::vector<std::uint8_t> partial(9);
    EXPECT_THROW(Blowfish(key, Blowfish::HalfOrder::BigEndian).encrypt(partial), std::invalid_argument);
}

TEST(SettingsCipher, StoredLengthFollowsTheBlockRule) {
    SettingsCipher cipher;
    struct Case {
        std::size_t textLength;
        std::size_t storedLength;
    };
    const Case cases[] = {{0, 12}, {1, 12}, {7, 12}, {8, 24}, {15, 24}, {16, 32}, {17, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(cipher.encipher(std::string(c.textLength, 'x')).size(), c.storedLength) << c.textLength;
}

TEST(SettingsCipher, RoundTrips) {
    SettingsCipher cipher;
    const std::string texts[] = {
        "",
        "a",
        "1234567",
        "12345678",
        "123456789",
        "fifteen chars!!",
        "sixteen chars!!!",
        "seventeen chars!!",
        "p\xC3\xA4ss\x80\xFF\x01",
        std::string("with\0nul", 8),
    };
    for (const auto& text : texts) {
        auto stored = cipher.encipher(text);
        EXPECT_EQ(
            stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
        EXPECT_EQ(cipher.decipher(stored), text) << stored;
    }
}

// Files written by one build must read in the next: a change of key derivation, block layout or
// byte order shows up here.
TEST(SettingsCipher, KeepsItsStoredForm) {
    SettingsCipher cipher("Mopsad7391");
    EXPECT_EQ(cipher.encipher("abcdefgh"), "edOkZXFzfiHA8C5Zbl/ggA==");
    EXPECT_EQ(cipher.decipher("edOkZXFzfiHA8C5Zbl/ggA=="), "abcdefgh");
}

TEST(SettingsCipher, ADifferentPassPhraseGivesADifferentStoredForm) {
    EXPECT_NE(SettingsCipher("Mopsad7391").encipher("secret"), SettingsCipher("other").encipher("secret"));
}

TEST(SettingsCipher, RefusesMalformedValues) {
    SettingsCipher cipher("Mopsad7391");
    auto eightBytes = cipher.encipher("");           // one block
    auto sixteenBytes = cipher.encipher("abcdefgh"); // two blocks
    const std::string bad[] = {
        "",                         // no block at all
        "not base64!",              // outside the alphabet
        "AAAAAAA",                  // cut off
        "AAAA",                     // 3 bytes
        sixteenBytes.substr(0, 12), // a block taken from the start of another value
        eightBytes + eightBytes.substr(0, 4),
    };
    for (const auto& value : bad) {
        auto text = cipher.decipher(value);
        EXPECT_FALSE(text.has_value()) << "\"" << value << "\" gave \"" << text.value_or("") << "\"";
    }
}

// The stored form of raw blocks under the documented key of a pass phrase, built without the
// cipher's own encoder.
std::string storedFormOf(std::string_view passPhrase, std::vector<std::uint8_t> blocks) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(passPhrase.data()), passPhrase.size(), digest);
    Blowfish(std::span<const std::uint8_t>(digest, 16), Blowfish::HalfOrder::LittleEndian).encrypt(blocks);
    std::string text(4 * ((blocks.size() + 2) / 3) + 1, '\0');
    auto length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blocks.data(),
                                  static_cast<int>(blocks.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The fill after the last block's text is always zero in a stored value; a value that deciphers
// with other fill was enciphered under another key (most such values also count more than 7 bytes),
// and taking it would put garbage into a credential.
TEST(SettingsCipher, RefusesAFinalBlockWithFillThatIsNotZero) {
    SettingsCipher cipher("Mopsad7391");
    EXPECT_EQ(cipher.decipher(storedFormOf("Mopsad7391", {'a', 'b', 'c', 0, 0, 0, 0, 3})), "abc");
    EXPECT_EQ(cipher.decipher(storedFormOf("Mopsad7391", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 7})), "abcdefg");
    const std::vector<std::uint8_t> badFill[] = {
        {'a', 'b', 'c', 0, 0, 1, 0, 3},
        {'a', 'b', 'c', 0, 0, 0, 0x80, 3},
        {0, 0, 0, 0, 0, 0, 'x', 0},
        {'1', '2', '3', '4', '5', '6', '7', '8', 'x', 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& blocks : badFill) {
        auto text = cipher.decipher(storedFormOf("Mopsad7391", blocks));
        EXPECT_FALSE(text.has_value()) << "gave \"" << text.value_or("") << "\"";
    }
}

} // namespace
} // namespace tarvik
