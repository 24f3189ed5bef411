/*
 * Enciphers the credentials of the settings file and deciphers them again. A pass phrase, fixed by
 * the build or given by the caller, is hashed with SHA-256 into a 16-byte Blowfish key. Text is
 * padded to whole 8-byte blocks whose last byte counts the text bytes in the final block, then
 * enciphered block by block and written as Base64. Blowfish wraps a nettle context and, for the
 * little-endian half order, swaps bytes around each nettle call. Deciphering runs the same steps
 * backwards and refuses a value whose Base64, block count, length byte or fill does not fit.
 */
#include "core/settings/SettingsCipher.h"

#include <nettle/base64.h>
#include <nettle/blowfish.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#ifndef TARVIK_SETTINGS_PASSPHRASE
#error "TARVIK_SETTINGS_PASSPHRASE must be set by the build"
#endif

namespace tarvik {
namespace {

constexpr std::size_t kKeySize = 16;
// The tail is the text size modulo 8, so encipher never writes a length byte above 7; a larger one
// means the value did not come from this cipher.
constexpr std::size_t kMaxTailBytes = Blowfish::kBlockSize - 1;

// Turns each 32-bit half between little-endian and big-endian byte order.
void swapHalves(std::span<std::uint8_t> blocks) {
    // Each 4-byte group is reversed in place, so bytes 01 02 03 04 become 04 03 02 01; swapping
    // before and after the nettle call lets nettle work on the other byte order of each half while
    // the caller sees its own.
    for (std::size_t half = 0; half < blocks.size(); half += 4)
        std::reverse(blocks.begin() + static_cast<std::ptrdiff_t>(half),
                     blocks.begin() + static_cast<std::ptrdiff_t>(half + 4));
}

void checkWholeBlocks(std::span<std::uint8_t> blocks) {
    if (blocks.size() % Blowfish::kBlockSize != 0)
        throw std::invalid_argument("Blowfish data must be a multiple of 8 bytes");
}

std::array<std::uint8_t, kKeySize> keyOf(std::string_view passPhrase) {
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, passPhrase.size(), reinterpret_cast<const std::uint8_t*>(passPhrase.data()));
    std::array<std::uint8_t, kKeySize> key{};
    sha256_digest(&sha, key.size(), key.data()); // nettle truncates the digest to the length asked
    return key;
}

std::string toBase64(std::span<const std::uint8_t> bytes) {
    // The raw encoder writes the padded form, so 16 enciphered bytes give ((16 + 2) / 3) * 4 = 24
    // characters.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes.data());
    return text;
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
    // The buffer is sized for the most bytes the text could decode to, and `length` comes back as
    // the bytes actually written, so the resize trims the surplus. The update step fails on
    // characters outside the alphabet and the final step on an unfinished group; either gives
    // std::nullopt. Empty text decodes to no bytes, which decipher refuses.
    std::vector<std::uint8_t> bytes(BASE64_DECODE_LENGTH(text.size()));
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::size_t length = bytes.size();
    if (!base64_decode_update(&decoder, &length, bytes.data(), text.size(), text.data()) ||
        !base64_decode_final(&decoder))
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

} // namespace

Blowfish::Blowfish(std::span<const std::uint8_t> key, HalfOrder order)
    : context_(std::make_unique<blowfish_ctx>()), order_(order) {
    if (key.size() < BLOWFISH_MIN_KEY_SIZE || key.size() > BLOWFISH_MAX_KEY_SIZE)
        throw std::invalid_argument("A Blowfish key has 8 to 56 bytes");
    // The return value only flags a weak key; the schedule is complete either way, and a key
    // derived from a fixed pass phrase cannot be chosen again.
    static_cast<void>(blowfish_set_key(context_.get(), key.size(), key.data()));
}

// These are defined here and not in the header because destroying or replacing the unique_ptr
// needs the complete blowfish_ctx type, which only this file includes.
Blowfish::~Blowfish() = default;
Blowfish::Blowfish(Blowfish&&) noexcept = default;
Blowfish& Blowfish::operator=(Blowfish&&) noexcept = default;

void Blowfish::encrypt(std::span<std::uint8_t> blocks) const {
    checkWholeBlocks(blocks);
    if (order_ == HalfOrder::LittleEndian)
        swapHalves(blocks);
    blowfish_encrypt(context_.get(), blocks.size(), blocks.data(), blocks.data());
    if (order_ == HalfOrder::LittleEndian)
        swapHalves(blocks);
}

void Blowfish::decrypt(std::span<std::uint8_t> blocks) const {
    checkWholeBlocks(blocks);
    if (order_ == HalfOrder::LittleEndian)
        swapHalves(blocks);
    blowfish_decrypt(context_.get(), blocks.size(), blocks.data(), blocks.data());
    if (order_ == HalfOrder::LittleEndian)
        swapHalves(blocks);
}

// The #error above stops a build that does not define this macro.
SettingsCipher::SettingsCipher() : SettingsCipher(TARVIK_SETTINGS_PASSPHRASE) {}

SettingsCipher::SettingsCipher(std::string_view passPhrase)
    : blowfish_(keyOf(passPhrase), Blowfish::HalfOrder::LittleEndian) {}

std::string SettingsCipher::encipher(std::string_view text) const {
    // For 10 bytes of text the tail is 2 and the buffer holds 16 bytes: the text fills bytes 0 to
    // 9, bytes 10 to 14 stay zero, and byte 15 holds 2. Text of 8 bytes gets a whole extra block
    // ending in 0, and empty text becomes one block of zeros.
    std::size_t tail = text.size() % Blowfish::kBlockSize;
    std::vector<std::uint8_t> bytes(text.size() - tail + Blowfish::kBlockSize, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    bytes.back() = static_cast<std::uint8_t>(tail);
    blowfish_.encrypt(bytes);
    return toBase64(bytes);
}

std::optional<std::string> SettingsCipher::decipher(std::string_view stored) const {
    auto bytes = fromBase64(stored);
    if (!bytes || bytes->empty() || bytes->size() % Blowfish::kBlockSize != 0)
        return std::nullopt;
    blowfish_.decrypt(*bytes);
    std::size_t tail = bytes->back();
    if (tail > kMaxTailBytes)
        return std::nullopt;
    // Tracing the 16-byte example back: the last byte reads 2, so length is 16 - 8 + 2 = 10, and
    // bytes 10 to 14 are the fill checked below.
    std::size_t length = bytes->size() - Blowfish::kBlockSize + tail;
    // The fill is zero in every value this cipher writes. Without this check one value in 32 that
    // was enciphered under another key would decipher to garbage and be taken (and saved back) as
    // the user's credential.
    if (std::any_of(bytes->begin() + static_cast<std::ptrdiff_t>(length), bytes->end() - 1,
                    [](std::uint8_t fill) { return fill != 0; }))
        return std::nullopt;
    return std::string(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
}

} // namespace tarvik
