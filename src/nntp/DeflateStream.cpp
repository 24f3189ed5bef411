#include "nntp/DeflateStream.h"

#include "nntp/NntpErrors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace tarvik {

namespace {

// Raw deflate, no zlib header: the largest window, so that whatever window the server chose
// inflates.
constexpr int kRawDeflateWindow = -15;
constexpr int kMemoryLevel = 8;
// Commands are short and alike; the compression level hardly matters for them.
constexpr int kCommandCompression = Z_DEFAULT_COMPRESSION;
constexpr std::size_t kOutputChunk = 16 * 1024;

std::string ZlibText(const z_stream& stream, int status) {
    if (stream.msg)
        return stream.msg;
    return "zlib status " + std::to_string(status);
}

} // namespace

DeflateStream::DeflateStream(NetStream& stream, std::string_view received)
    : stream_(stream), input_(new unsigned char[kInputBufferSize]) {
    if (received.size() > kInputBufferSize)
        throw NntpConnectionError("The server sent more than it was asked for after COMPRESS");
    if (inflateInit2(&inflater_, kRawDeflateWindow) != Z_OK)
        throw std::bad_alloc();
    if (deflateInit2(&deflater_, kCommandCompression, Z_DEFLATED, kRawDeflateWindow, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        inflateEnd(&inflater_);
        throw std::bad_alloc();
    }
    std::memcpy(input_.get(), received.data(), received.size());
    inputEnd_ = received.size();
    wireBytesIn_ = received.size();
}

DeflateStream::~DeflateStream() {
    inflateEnd(&inflater_);
    deflateEnd(&deflater_);
}

void DeflateStream::fail(const std::string& message) {
    stream_.close();
    throw NntpConnectionError(message);
}

std::size_t DeflateStream::readSome(char* data, std::size_t capacity, std::size_t batch) {
    if (capacity == 0)
        return 0;
    for (;;) {
        if (ended_)
            fail("The server ended its compressed stream");
        // Inflate first: zlib may hold output from input it has already taken.
        inflater_.next_in = input_.get() + inputBegin_;
        inflater_.avail_in = static_cast<uInt>(inputEnd_ - inputBegin_);
        inflater_.next_out = reinterpret_cast<Bytef*>(data);
        inflater_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, UINT32_MAX));
        const uInt room = inflater_.avail_out;
        const int status = inflate(&inflater_, Z_SYNC_FLUSH);
        inputBegin_ = inputEnd_ - inflater_.avail_in;
        const std::size_t produced = room - inflater_.avail_out;
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status != Z_OK && status != Z_BUF_ERROR)
            fail("The server's compressed data is damaged (" + ZlibText(inflater_, status) + ")");
        if (produced > 0) {
            plainBytesIn_ += produced;
            return produced;
        }
        if (ended_)
            continue;
        // Nothing more comes out of what is here: read on.
        if (inputBegin_ > 0) {
            std::memmove(input_.get(), input_.get() + inputBegin_, inputEnd_ - inputBegin_);
            inputEnd_ -= inputBegin_;
            inputBegin_ = 0;
        }
        if (inputEnd_ == kInputBufferSize)
            fail("The server's compressed data is damaged (no output from a full buffer)");
        const std::size_t got = stream_.readSome(reinterpret_cast<char*>(input_.get()) + inputEnd_,
                                                 kInputBufferSize - inputEnd_, batch);
        inputEnd_ += got;
        wireBytesIn_ += got;
    }
}

void DeflateStream::writeAll(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX)
        throw NntpError("A command too long to compress");
    unsigned char chunk[kOutputChunk];
    deflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    deflater_.avail_in = static_cast<uInt>(bytes.size());
    // A sync flush puts out everything given, up to a byte boundary: the server can inflate the
    // command at once instead of waiting for more.
    do {
        deflater_.next_out = chunk;
        deflater_.avail_out = sizeof chunk;
        const int status = deflate(&deflater_, Z_SYNC_FLUSH);
        if (status != Z_OK && status != Z_BUF_ERROR)
            fail("Compressing a command failed (" + ZlibText(deflater_, status) + ")");
        stream_.writeAll(
            std::string_view(reinterpret_cast<const char*>(chunk), sizeof chunk - deflater_.avail_out));
    } while (deflater_.avail_out == 0);
}

} // namespace tarvik
