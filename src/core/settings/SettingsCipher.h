// The cipher of the credentials in the settings file: Blowfish in ECB mode with a length block,
// stored as Base64 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct blowfish_ctx;

namespace tarvik {

// Blowfish on single 8-byte blocks (no chaining). The published test vectors read each half of a
// block as a big-endian 32-bit number; the settings file reads them little-endian.
class Blowfish {
public:
    static constexpr std::size_t kBlockSize = 8;
    enum class HalfOrder { BigEndian, LittleEndian };

    // Throws std::invalid_argument for a key outside 8 to 56 bytes.
    Blowfish(std::span<const std::uint8_t> key, HalfOrder order);
    ~Blowfish();
    Blowfish(Blowfish&&) noexcept;
    Blowfish& operator=(Blowfish&&) noexcept;

    // Each block of `blocks` on its own, in place; the size must be a multiple of kBlockSize
    // (std::invalid_argument otherwise).
    void encrypt(std::span<std::uint8_t> blocks) const;
    void decrypt(std::span<std::uint8_t> blocks) const;

private:
    std::unique_ptr<blowfish_ctx> context_;
    HalfOrder order_;
};

// Enciphers and deciphers the credential values of the settings file.
class SettingsCipher {
public:
    // The key of this build's pass phrase.
    SettingsCipher();
    // The key of another pass phrase: the first 16 bytes of its SHA-256 digest.
    explicit SettingsCipher(std::string_view passPhrase);

    // The stored form of `text`: 8 x (n / 8 + 1) enciphered bytes for n bytes of text, as Base64.
    std::string encipher(std::string_view text) const;

    // The text of a stored value; std::nullopt when it is not Base64, does not decode to whole
    // blocks (at least one), or its last block counts more than 7 bytes or has fill that is not zero.
    std::optional<std::string> decipher(std::string_view stored) const;

private:
    Blowfish blowfish_;
};

} // namespace tarvik
