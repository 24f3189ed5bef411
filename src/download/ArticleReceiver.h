// Where one connection's lane puts the article bodies it receives. A yEnc article that places
// itself is decoded straight into the entry's in-place file; any other article (UU, text, yEnc
// without a usable range, damaged) becomes a part file, to be joined and decoded at the end. The
// lane's buffers come from the download's shared ones and go back there at the lane's end, so no
// article costs an allocation of its own size.
#pragma once

#include "download/ArticleBuffers.h"
#include "download/InPlaceStore.h"
#include "nntp/BodySink.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

class ArticleReceiver final : public BodySink {
public:
    // `store`: the entry's in-place file, none to keep every article as a part file. `receivingSuffix`
    // makes the temporary name of a body arriving as a part file the worker's own. `buffers`: where
    // the lane's buffers come from and go back to; none: its own.
    ArticleReceiver(std::shared_ptr<InPlaceStore> store, std::string receivingSuffix,
                    std::shared_ptr<ArticleBuffers> buffers = {});
    ~ArticleReceiver() override;
    ArticleReceiver(const ArticleReceiver&) = delete;
    ArticleReceiver& operator=(const ArticleReceiver&) = delete;

    // Before the body of the article: its message-id and the part file it would become.
    void expect(const std::string& messageId, const std::filesystem::path& partFile);

    void begin() override;
    void write(std::string_view bytes) override;
    void end() override;

    // The whole body arrived: into its place, or into its part file. Throws FileError when neither
    // can be written.
    void keep();
    // The body is of no use (cut off, or the worker was told to stop).
    void drop();

    // An article larger than this goes to its part file as it arrives instead of into memory.
    static constexpr std::size_t kMaxHeldArticle = 8 * 1024 * 1024;

private:
    std::filesystem::path receivingPath() const;
    void spill();

    std::shared_ptr<InPlaceStore> store_;
    std::string receivingSuffix_;
    std::string messageId_;
    std::filesystem::path partFile_;
    std::shared_ptr<ArticleBuffers> buffers_;
    ArticleBuffer buffer_;
    std::optional<FileBodySink> spilled_;
};

} // namespace tarvik
