#include "support/Rar5Writer.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace tarvik::test {
namespace {

const std::string Signature("Rar!\x1a\x07\x01\x00", 8);

void Vint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void Le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t Crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A block: CRC-32 of what follows it, the size of the header from its type on, then the header.
std::string Block(const std::string& header) {
    std::string sized;
    Vint(sized, header.size());
    sized += header;
    std::string block;
    Le32(block, Crc(sized));
    return block + sized;
}

// type, flags, [extra size], [data size], then the type's fields and the extra area.
std::string Header(std::uint64_t type, std::uint64_t flags, const std::string& fields,
                   const std::string& extra, const std::string* data) {
    std::string h;
    Vint(h, type);
    Vint(h, flags | (extra.empty() ? 0 : 0x0001) | (data ? 0x0002 : 0));
    if (!extra.empty())
        Vint(h, extra.size());
    if (data)
        Vint(h, data->size());
    return h + fields + extra;
}

std::string Record(std::uint64_t type, const std::string& body) {
    std::string typed;
    Vint(typed, type);
    typed += body;
    std::string record;
    Vint(record, typed.size());
    return record + typed;
}

std::string MainHeader(bool volume, std::size_t index) {
    std::string fields;
    std::uint64_t archiveFlags = (volume ? 0x0001 : 0) | (index > 0 ? 0x0002 : 0);
    Vint(fields, archiveFlags);
    if (index > 0)
        Vint(fields, index);
    return Block(Header(1, 0, fields, "", nullptr));
}

std::string EncryptionHeader() {
    std::string fields;
    Vint(fields, 0);                   // encryption version: AES-256
    Vint(fields, 0);                   // no password check value
    fields.push_back(15);              // KDF count as a power of two
    fields += std::string(16, '\x5a'); // salt
    return Block(Header(4, 0, fields, "", nullptr));
}

// One piece of a member: `part` is the data in this volume; `crc` that of the part, or of the
// whole member in its last piece.
std::string FileHeader(const Rar5Member& m, const std::string& part, std::uint32_t crc, bool before,
                       bool after) {
    std::string fields;
    Vint(fields, (m.directory ? 0x0001 : 0) | 0x0004); // CRC-32 present
    Vint(fields, m.data.size());
    std::uint64_t mode = m.directory ? 040755 : !m.symlinkTarget.empty() && !m.hardlink ? 0120777 : 0100644;
    Vint(fields, mode);
    Le32(fields, crc);
    Vint(fields, 0); // compression: version 0, method 0 (store)
    Vint(fields, 1); // host system: Unix
    Vint(fields, m.name.size());
    fields += m.name;
    std::string extra;
    if (m.encrypted) {
        std::string body;
        Vint(body, 0); // AES-256
        Vint(body, 0); // flags
        body.push_back(15);
        body += std::string(16, '\x11'); // salt
        body += std::string(16, '\x22'); // initialisation vector
        extra += Record(0x01, body);
    }
    if (!m.symlinkTarget.empty()) {
        std::string body;
        Vint(body, m.hardlink ? 4 : 1); // hard link or Unix symbolic link
        Vint(body, 0);
        Vint(body, m.symlinkTarget.size());
        body += m.symlinkTarget;
        extra += Record(0x05, body);
    }
    std::uint64_t flags = (before ? 0x0008 : 0) | (after ? 0x0010 : 0);
    return Block(Header(2, flags, fields, extra, &part)) + part;
}

std::string EndHeader(bool more) {
    std::string fields;
    Vint(fields, more ? 1 : 0);
    return Block(Header(5, 0, fields, "", nullptr));
}

// The archive as volumes of at most `volumeData` data bytes each (one volume when 0).
std::vector<std::string> Volumes(const std::vector<Rar5Member>& members, const Rar5Options& options) {
    const bool split = options.volumeData > 0;
    std::vector<std::string> volumes;
    std::string current;
    std::size_t room = 0;
    auto startVolume = [&] {
        current = Signature + (options.encryptedHeaders ? EncryptionHeader() : "") +
                  MainHeader(split, volumes.size());
        room = split ? options.volumeData : SIZE_MAX;
    };
    auto endVolume = [&](bool more) { volumes.push_back(current + EndHeader(more)); };
    startVolume();
    for (const auto& m : members) {
        std::size_t offset = 0;
        bool first = true;
        do {
            if (room == 0 && m.data.size() > offset) {
                endVolume(true);
                startVolume();
            }
            std::size_t n = std::min(room, m.data.size() - offset);
            std::string part = m.data.substr(offset, n);
            bool last = offset + n == m.data.size();
            std::uint32_t crc = last ? Crc(m.data) : Crc(part);
            current += FileHeader(m, part, crc, !first, !last);
            room -= n;
            offset += n;
            first = false;
        } while (offset < m.data.size());
    }
    endVolume(false);
    return volumes;
}

} // namespace

std::vector<std::filesystem::path> WriteRar5(const std::filesystem::path& folder, const std::string& base,
                                             const std::vector<Rar5Member>& members,
                                             const Rar5Options& options) {
    auto volumes = Volumes(members, options);
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        auto name = options.volumeData > 0 ? base + ".part" + std::to_string(i + 1) + ".rar" : base + ".rar";
        auto path = folder / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(volumes[i].data(), static_cast<std::streamsize>(volumes[i].size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
        files.push_back(path);
    }
    return files;
}

std::string Rar5Bytes(const std::vector<Rar5Member>& members, bool encryptedHeaders) {
    Rar5Options options;
    options.encryptedHeaders = encryptedHeaders;
    return Volumes(members, options).front();
}

} // namespace tarvik::test
