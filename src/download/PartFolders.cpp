#include "download/PartFolders.h"

#include "core/util/SafePath.h"

#include <nettle/sha2.h>

namespace tarvik {
namespace {

// "~" never occurs in a plain name, so no id's plain name can pass for another id's digest name.
constexpr char kDigestMark = '~';
constexpr std::string_view kPartExtension = ".tmp";
constexpr std::size_t kCutIdBytes = 100;
constexpr std::size_t kDigestBytes = 16; // 128 bits, written as 32 hex digits

std::string DigestHex(std::string_view text) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

// Cut at most `bytes` long, never inside a UTF-8 sequence.
std::string CutAtCharacter(std::string text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

} // namespace

std::filesystem::path PartialDirFor(const std::filesystem::path& downloadFolder, std::string_view subjectId) {
    return downloadFolder / "PartialDownloads" / SafePathComponent(subjectId);
}

std::string PartFileName(std::string_view messageId) {
    std::string cleaned = SafePathComponent(messageId);
    if (cleaned == messageId && cleaned.size() + kPartExtension.size() <= kMaxPartFileNameBytes &&
        cleaned.find(kDigestMark) == std::string::npos)
        return cleaned.append(kPartExtension);
    std::string name = CutAtCharacter(std::move(cleaned), kCutIdBytes);
    name.push_back(kDigestMark);
    name.append(DigestHex(messageId)).append(kPartExtension);
    return name;
}

PartFolders& PartFolders::shared() {
    static PartFolders* instance = new PartFolders; // outlives every worker, even at exit
    return *instance;
}

void PartFolders::enter(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    ++users_[folder].count;
}

PartFolderLeft PartFolders::leave(const std::filesystem::path& folder, bool keepPartFiles) {
    std::lock_guard lock(mutex_);
    auto users = users_.find(folder);
    if (users == users_.end())
        return keepPartFiles ? PartFolderLeft::KeepPartFiles : PartFolderLeft::DeleteAll;
    users->second.keepPartFiles = users->second.keepPartFiles || keepPartFiles;
    if (--users->second.count > 0)
        return PartFolderLeft::InUse;
    bool keep = users->second.keepPartFiles;
    users_.erase(users);
    return keep ? PartFolderLeft::KeepPartFiles : PartFolderLeft::DeleteAll;
}

PartFolderUse::PartFolderUse(std::filesystem::path folder) : folder_(std::move(folder)), counted_(true) {
    PartFolders::shared().enter(folder_);
}

PartFolderUse::~PartFolderUse() {
    if (counted_)
        PartFolders::shared().leave(folder_, false);
}

PartFolderUse::PartFolderUse(PartFolderUse&& other) noexcept
    : folder_(std::move(other.folder_)), counted_(other.counted_) {
    other.counted_ = false;
}

PartFolderLeft PartFolderUse::Leave(bool keepPartFiles) {
    if (!counted_)
        return PartFolderLeft::InUse;
    counted_ = false;
    return PartFolders::shared().leave(folder_, keepPartFiles);
}

} // namespace tarvik
