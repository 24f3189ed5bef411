// The yEnc decoder's two kinds of file: an input read in large blocks that can step back to re-read
// a cut keyword line, and an output written at chosen offsets that can be lengthened with zeros.
// Failures of the file system throw FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {

class DecoderInputFile {
public:
    DecoderInputFile() = default;
    ~DecoderInputFile();
    DecoderInputFile(const DecoderInputFile&) = delete;
    DecoderInputFile& operator=(const DecoderInputFile&) = delete;

    // False when the file cannot be opened for reading.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Fills as much of the buffer as the file still has; 0 at the end.
    std::size_t read(void* buffer, std::size_t size);
    std::uint64_t position() const { return position_; }
    void seek(std::uint64_t offset);
    std::uint64_t size() const;

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t position_ = 0;
};

class DecoderOutputFile {
public:
    DecoderOutputFile() = default;
    ~DecoderOutputFile();
    DecoderOutputFile(const DecoderOutputFile&) = delete;
    DecoderOutputFile& operator=(const DecoderOutputFile&) = delete;

    // Opens an existing file at offset 0 without cutting it, or creates it; false on failure.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    std::uint64_t position() const { return position_; }
    std::uint64_t size() const;
    void seek(std::uint64_t offset);
    void write(const void* data, std::size_t size);
    // Lengthens the file with zeros up to `offset` and moves there; returns how many zeros were
    // added. The zeros are a hole that takes no disk space, so a part placed far into a large file
    // costs nothing for the gap before it.
    std::uint64_t extendTo(std::uint64_t offset);

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t position_ = 0;
};

} // namespace tarvik
