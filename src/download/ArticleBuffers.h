// Buffers for article bodies and their decoded bytes, kept between the lanes that use them. A
// lane lives for one server pass of one entry; without this every new entry's lanes grew fresh
// buffers to an article's size again, and the copies and page faults of that growth cost about as
// much as decoding the article, and the freed buffers were spread over every thread's heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

struct ArticleBuffer {
    std::string body;                  // the article as it came, dots unstuffed
    std::vector<std::uint8_t> decoded; // the decoder's room for one article's data
};

class ArticleBuffers {
public:
    // Any thread. A buffer given back earlier, or an empty one.
    ArticleBuffer take();
    // Any thread. Its contents are dropped; its room is kept for the next take() unless enough
    // buffers are kept already or it grew beyond what an ordinary article needs.
    void giveBack(ArticleBuffer buffer);

    // More than the lanes of three servers at their largest take at once.
    static constexpr std::size_t kMaxKept = 160;
    // An article's body seldom passes 2 MiB; a buffer grown for a rare big one is let go.
    static constexpr std::size_t kMaxKeptRoom = 4 * 1024 * 1024;

private:
    std::mutex mutex_;
    std::vector<ArticleBuffer> kept_;
};

} // namespace tarvik
