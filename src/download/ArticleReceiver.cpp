#include "download/ArticleReceiver.h"

#include "core/util/FileIo.h"

namespace tarvik {

ArticleReceiver::ArticleReceiver(std::shared_ptr<InPlaceStore> store, std::string receivingSuffix,
                                 std::shared_ptr<ArticleBuffers> buffers)
    : store_(std::move(store)), receivingSuffix_(std::move(receivingSuffix)), buffers_(std::move(buffers)) {
    if (buffers_)
        buffer_ = buffers_->take();
}

ArticleReceiver::~ArticleReceiver() {
    drop();
    if (buffers_)
        buffers_->giveBack(std::move(buffer_));
}

void ArticleReceiver::expect(const std::string& messageId, const std::filesystem::path& partFile) {
    messageId_ = messageId;
    partFile_ = partFile;
}

std::filesystem::path ArticleReceiver::receivingPath() const {
    // A body goes to a temporary name first: a part file cut off by a crash must never count as
    // fetched at the next start.
    auto receiving = partFile_;
    receiving += receivingSuffix_;
    return receiving;
}

void ArticleReceiver::begin() {
    drop();
    buffer_.body.clear(); // keeps its room for the next article
}

void ArticleReceiver::write(std::string_view bytes) {
    if (!spilled_ && buffer_.body.size() + bytes.size() > kMaxHeldArticle)
        spill();
    if (spilled_)
        spilled_->write(bytes);
    else
        buffer_.body.append(bytes);
}

void ArticleReceiver::spill() {
    spilled_.emplace(receivingPath());
    spilled_->begin();
    spilled_->write(buffer_.body);
    buffer_.body.clear();
}

void ArticleReceiver::end() {
    if (spilled_)
        spilled_->end();
}

void ArticleReceiver::keep() {
    if (!spilled_) {
        if (store_ && store_->Place(messageId_, buffer_.body, buffer_.decoded))
            return;
        spill();
        spilled_->end();
    }
    spilled_.reset();
    std::filesystem::rename(receivingPath(), partFile_);
}

void ArticleReceiver::drop() {
    if (!spilled_)
        return;
    spilled_.reset();
    std::error_code ignored;
    std::filesystem::remove(receivingPath(), ignored);
}

} // namespace tarvik
