#include "download/ArticleBuffers.h"

#include <utility>

namespace tarvik {

ArticleBuffer ArticleBuffers::take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty())
        return {};
    ArticleBuffer buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
}

void ArticleBuffers::giveBack(ArticleBuffer buffer) {
    if (buffer.body.capacity() > kMaxKeptRoom || buffer.decoded.capacity() > kMaxKeptRoom)
        return;
    buffer.body.clear();
    buffer.decoded.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxKept)
        kept_.push_back(std::move(buffer));
}

} // namespace tarvik
