// The compression layer that "COMPRESS DEFLATE" puts on a connection: raw deflate both ways over a
// NetStream, which then carries only compressed bytes. Every write is flushed to a byte boundary,
// so the server can inflate a command whole as soon as it arrives; the dictionary is kept from one
// write to the next, since commands repeat. Compressed data that does not inflate closes the
// connection and fails with NntpConnectionError, as the other end must not be answered any more.
#pragma once

#include "nntp/NetStream.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvik {

class DeflateStream {
public:
    // `received`: bytes that came behind the reply that turned compression on; they are compressed.
    // The stream must outlive this layer.
    DeflateStream(NetStream& stream, std::string_view received);
    ~DeflateStream();
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    // As NetStream::readSome, in inflated bytes; `batch` counts compressed bytes on the wire.
    std::size_t readSome(char* data, std::size_t capacity, std::size_t batch = 0);
    // Compresses and sends `bytes` whole.
    void writeAll(std::string_view bytes);

    // Bytes received from the server as sent and after inflating: what compression saved.
    std::uint64_t wireBytesIn() const { return wireBytesIn_; }
    std::uint64_t plainBytesIn() const { return plainBytesIn_; }

    // Compressed bytes read from the network at a time.
    static constexpr std::size_t kInputBufferSize = 64 * 1024;

private:
    [[noreturn]] void fail(const std::string& message);

    NetStream& stream_;
    z_stream inflater_{};
    z_stream deflater_{};
    std::unique_ptr<unsigned char[]> input_;
    std::size_t inputBegin_ = 0; // compressed bytes not yet inflated: input_[inputBegin_, inputEnd_)
    std::size_t inputEnd_ = 0;
    bool ended_ = false; // the server closed its deflate stream: nothing more can come
    std::uint64_t wireBytesIn_ = 0;
    std::uint64_t plainBytesIn_ = 0;
};

} // namespace tarvik
