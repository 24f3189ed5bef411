// Sets of files with recovery files made by the reference creator program, and recovery packets
// written by hand for the cases no creator makes.
#pragma once

#include "par2/Md5.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::par2::test {

inline const std::string kCreator = "/usr/bin/par2";

struct SetFileLayout {
    std::string name;
    std::size_t size;
};

// Writes the files (random bytes) into `folder` and makes "set.par2" and its volumes for them.
inline std::vector<std::string> MakeSet(const std::filesystem::path& folder,
                                        const std::vector<SetFileLayout>& files, std::size_t sliceSize,
                                        std::size_t recoveryBlocks, std::uint32_t seed = 1) {
    std::vector<std::string> contents;
    std::vector<std::string> args{"create",
                                  "-q",
                                  "-q",
                                  "-s" + std::to_string(sliceSize),
                                  "-c" + std::to_string(recoveryBlocks),
                                  (folder / "set.par2").string()};
    for (const auto& f : files) {
        contents.push_back(tarvik::test::RandomBytes(f.size, seed++));
        std::ofstream(folder / f.name, std::ios::binary) << contents.back();
        args.push_back((folder / f.name).string());
    }
    auto made = tarvik::test::RunProgram(kCreator, args);
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    return contents;
}

inline std::string LittleEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

inline std::string Digest(const Md5Digest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// One packet of the given 16-byte type and body, its MD5 and length right unless `length` lies.
inline std::string Packet(const Md5Digest& setId, std::string_view type, const std::string& body,
                          std::uint64_t length = 0) {
    std::string rest = Digest(setId) + std::string(type) + body;
    if (length == 0)
        length = 32 + rest.size();
    return std::string("PAR2\0PKT", 8) + LittleEndian(length, 8) + Digest(Md5Of(rest.data(), rest.size())) +
           rest;
}

inline const std::string kMainType{"PAR 2.0\0Main\0\0\0\0", 16};
inline const std::string kFileDescType{"PAR 2.0\0FileDesc", 16};
inline const std::string kSliceChecksumType{"PAR 2.0\0IFSC\0\0\0\0", 16};
inline const std::string kRecoveryType{"PAR 2.0\0RecvSlic", 16};

// A set of one file described by hand: its main body, and the set packets around it.
struct HandSet {
    std::uint64_t sliceSize = 4;
    std::uint64_t fileLength = 8;
    std::uint32_t listedFiles = 1;
    std::size_t checksums = 2;
    Md5Digest fileId{1, 2, 3};

    std::string mainBody() const {
        return LittleEndian(sliceSize, 8) + LittleEndian(listedFiles, 4) + Digest(fileId);
    }
    Md5Digest setId() const {
        auto body = mainBody();
        return Md5Of(body.data(), body.size());
    }
    std::string bytes() const {
        auto id = setId();
        std::string desc = Digest(fileId) + std::string(32, '\0') + LittleEndian(fileLength, 8) + "name.bin";
        std::string ifsc = Digest(fileId);
        for (std::size_t i = 0; i < checksums; ++i)
            ifsc += std::string(20, '\0');
        return Packet(id, kMainType, mainBody()) + Packet(id, kFileDescType, desc) +
               Packet(id, kSliceChecksumType, ifsc);
    }
};

inline std::string ReadAll(const std::filesystem::path& path) {
    return tarvik::test::ReadFileOrEmpty(path);
}

inline void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace tarvik::par2::test
