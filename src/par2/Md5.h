// MD5 as the recovery files use it to name and check files, slices and packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nettle/md5.h>
#include <string>

namespace tarvik::par2 {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
public:
    Md5() { md5_init(&context_); }
    void update(const void* data, std::size_t size) {
        md5_update(&context_, size, static_cast<const std::uint8_t*>(data));
    }
    // The digest; the hash starts over afterwards.
    Md5Digest finish() {
        Md5Digest digest{};
        md5_digest(&context_, digest.size(), digest.data());
        return digest;
    }

private:
    md5_ctx context_{};
};

inline Md5Digest Md5Of(const void* data, std::size_t size) {
    Md5 md5;
    md5.update(data, size);
    return md5.finish();
}

std::string Md5Hex(const Md5Digest& digest);

} // namespace tarvik::par2
