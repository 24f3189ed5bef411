// A seekable source of bytes whose one-byte reads come from memory: the parsers of this program
// read byte by byte, and a system call per byte would make them crawl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // The next byte, or -1 at the end of the stream.
    int readByte() {
        if (next_ == end_ && !refill())
            return -1;
        return *next_++;
    }

    // Copies up to `count` bytes; returns how many were copied (0 at the end).
    std::size_t read(void* destination, std::size_t count);

    // Offset of the next byte that readByte would return.
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual void seek(std::uint64_t offset) = 0;

protected:
    // Makes [next_, end_) the bytes that follow; false when there are none.
    virtual bool refill() = 0;

    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

// A stream over bytes held in memory; it keeps its own copy.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::string data = {});

    std::uint64_t position() const override;
    std::uint64_t size() const override { return data_.size(); }
    void seek(std::uint64_t offset) override;

    // Appends bytes at the end; the read position stays where it is.
    void append(std::string_view bytes);
    const std::string& data() const { return data_; }

protected:
    bool refill() override { return false; }

private:
    std::string data_;
};

// A read-only stream over a file, read through a buffer. Throws FileError on open and read errors.
class FileStream final : public ByteStream {
public:
    explicit FileStream(const std::filesystem::path& path, std::size_t bufferSize = 256 * 1024);
    ~FileStream() override;

    std::uint64_t position() const override;
    std::uint64_t size() const override;
    void seek(std::uint64_t offset) override;
    const std::filesystem::path& path() const { return path_; }

protected:
    bool refill() override;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t bufferOffset_ = 0; // file offset of buffer_[0]
};

} // namespace tarvik
