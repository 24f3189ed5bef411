// Where the client puts an article body while it arrives: a file, memory, or nowhere. The client
// hands over large runs of bytes, never single lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once when the server has agreed to send the body, before any bytes.
    virtual void begin() {}
    virtual void write(std::string_view bytes) = 0;
    // Called once after the last byte, when the whole body has arrived.
    virtual void end() {}
};

// Keeps the body in a string; begin() empties it.
class StringBodySink final : public BodySink {
public:
    void begin() override { body_.clear(); }
    void write(std::string_view bytes) override { body_.append(bytes); }
    const std::string& body() const { return body_; }
    std::string& body() { return body_; }

private:
    std::string body_;
};

// Drops the body.
class DiscardBodySink final : public BodySink {
public:
    void write(std::string_view) override {}
};

// Writes the body into a file: begin() creates it (replacing a file of that name), end() writes
// what is still buffered and closes it. A body that does not reach end() leaves an incomplete
// file, which the caller deletes or keeps under a temporary name. Failures throw FileError.
class FileBodySink final : public BodySink {
public:
    explicit FileBodySink(std::filesystem::path path, std::size_t bufferSize = 256 * 1024);
    ~FileBodySink() override;
    FileBodySink(const FileBodySink&) = delete;
    FileBodySink& operator=(const FileBodySink&) = delete;

    void begin() override;
    void write(std::string_view bytes) override;
    void end() override;

    const std::filesystem::path& path() const { return path_; }
    // Bytes handed over since begin().
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kDirectRun = 16 * 1024;

    void writeToFile(std::string_view bytes);
    void close();

    std::filesystem::path path_;
    std::string buffer_;
    std::size_t bufferSize_;
    std::size_t size_ = 0;
    int fd_ = -1;
};

} // namespace tarvik
