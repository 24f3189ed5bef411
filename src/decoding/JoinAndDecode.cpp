#include "decoding/JoinAndDecode.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/Records.h"
#include "core/util/ByteStream.h"
#include "core/util/FileIo.h"
#include "core/util/SafePath.h"
#include "decoding/ContentDetectors.h"
#include "decoding/DecoderFiles.h"
#include "decoding/UuLine.h"
#include "decoding/YDecoder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <strings.h>
#include <unistd.h>

namespace tarvik {
namespace {

enum class Content { YEnc, UU, Text };

struct Detection {
    Content content = Content::Text;
    std::size_t uuPart = 0;        // the part holding the begin line
    std::uint64_t uuDataStart = 0; // just after that line
    std::string uuName;
};

class StepRun {
public:
    explicit StepRun(const JoinDecodeOptions& options) : options_(options) {}

    bool stopRequested() const { return options_.StopRequested && options_.StopRequested(); }
    void keepAlive() const {
        if (options_.KeepAlive)
            options_.KeepAlive();
    }
    const JoinDecodeOptions& options() const { return options_; }

    void report(JoinDecodeResult& result, std::string status, std::string filename) const {
        result.Finished = true;
        result.Status = status;
        result.Filename = filename;
        result.Progress = ProgressComplete;
        result.Reports.push_back({std::move(status), std::move(filename)});
    }

private:
    const JoinDecodeOptions& options_;
};

// Part by part until one holds a marker; none when a stop request came first.
std::optional<Detection> Detect(const std::vector<std::filesystem::path>& parts, const StepRun& run) {
    YEncDetector yenc;
    UUDetector uu;
    Detection detection;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        FileStream stream(parts[i]);
        bool yencFound = yenc.Run(stream);
        if (run.stopRequested())
            return std::nullopt;
        run.keepAlive();
        if (yencFound) {
            detection.content = Content::YEnc;
            return detection;
        }
        stream.seek(0);
        bool uuFound = uu.Run(stream);
        if (run.stopRequested())
            return std::nullopt;
        run.keepAlive();
        if (uuFound) {
            detection.content = Content::UU;
            detection.uuPart = i;
            detection.uuDataStart = stream.position();
            detection.uuName = uu.PostedName();
            return detection;
        }
    }
    return detection;
}

void DecodeYEnc(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& outputDir,
                const StepRun& run, JoinDecodeResult& result) {
    TyDecoder decoder;
    decoder.setOutputPath(outputDir.string());
    std::vector<std::string> inputs;
    for (const auto& part : parts)
        inputs.push_back(part.string());
    decoder.setInputFileList(std::move(inputs));

    // The decoder's reason belongs to the part checked last; a file whose damage lies in an earlier
    // part keeps that part's reason.
    std::map<std::string, std::string> damagedPartReason;
    decoder.OnDonePart = [&](TyDecoder& sender, const std::string& filename, std::int32_t, bool corrupt) {
        if (corrupt)
            damagedPartReason[filename] = sender.CorruptReason();
        run.keepAlive();
    };
    decoder.OnDoneDecode = [&](TyDecoder& sender, const std::string& filename, std::int64_t, bool corrupt,
                               bool complete) {
        if (corrupt) {
            std::string reason = sender.CorruptReason();
            if (reason.empty() && damagedPartReason.count(filename))
                reason = damagedPartReason[filename];
            run.report(result, StatusWithReason(QueueState::CorruptWithReason, reason), filename);
        } else if (!complete) {
            run.report(result, StatusWithReason(QueueState::CorruptWithReason, kReasonIncomplete), filename);
        } else {
            run.report(result, StatusText(QueueState::Complete), filename);
        }
    };
    if (run.options().DebugMessage)
        decoder.OnDebugMessage = run.options().DebugMessage;
    if (run.options().DecodePath)
        decoder.setDecodePath(*run.options().DecodePath);
    decoder.setActive(true);

    // yEnc content that never reached an end line reports nothing; the row must not keep "Decoding".
    if (result.Reports.empty())
        run.report(result, StatusWithReason(QueueState::CorruptWithReason, kReasonIncomplete),
                   decoder.Filename());
}

std::string_view TrimBlanksAndControls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

bool NextLine(ByteStream& stream, std::string& line) {
    line.clear();
    int byte = stream.readByte();
    if (byte < 0)
        return false;
    for (; byte >= 0 && byte != '\n'; byte = stream.readByte())
        line.push_back(static_cast<char>(byte));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

enum class UuPartEnd { MoreParts, EndLine };

// Appends the part's data lines to `out`; throws FileError on a read or write failure or a line
// the format cannot give.
UuPartEnd DecodeUuPart(ByteStream& stream, const std::string& name, DecoderOutputFile& out) {
    std::string line;
    std::string bytes;
    while (NextLine(stream, line)) {
        std::string_view trimmed = TrimBlanksAndControls(line);
        // Text after the "end" line is no data of the file (a signature, say).
        if (trimmed.size() == 3 && StartsWithNoCase(trimmed, "end"))
            return UuPartEnd::EndLine;
        if (trimmed.empty() || StartsWithNoCase(trimmed, "begin") || StartsWithNoCase(trimmed, "end") ||
            ContainsNoCase(name, trimmed))
            continue;
        bytes.clear();
        if (!DecodeUuLine(line, bytes))
            throw FileError("Not a uuencoded line: " + line);
        out.write(bytes.data(), bytes.size());
    }
    return UuPartEnd::MoreParts;
}

// Returns false when a stop request ended the decoding between parts.
bool DecodeUu(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& outputDir,
              const Detection& detection, const StepRun& run, JoinDecodeResult& result) {
    std::string name = SafePathComponent(detection.uuName);
    std::filesystem::path target = outputDir / name;
    DecoderOutputFile out;
    if (!out.open(target.string())) {
        const int error = errno;
        throw FileError("Cannot create " + target.string(), error);
    }
    bool failed = false;
    try {
        for (std::size_t i = detection.uuPart; i < parts.size(); ++i) {
            if (i > detection.uuPart && run.stopRequested())
                return false;
            FileStream stream(parts[i]);
            // Lines before the begin line are the post's text, not data.
            if (i == detection.uuPart)
                stream.seek(detection.uuDataStart);
            UuPartEnd end = DecodeUuPart(stream, name, out);
            if (parts.size() > 1)
                run.keepAlive();
            if (end == UuPartEnd::EndLine)
                break;
        }
        out.close();
    } catch (const FileError& error) {
        // A full disk is no fault of the post: the step goes again once there is room.
        if (IsOutOfSpace(error))
            throw;
        failed = true;
    }
    run.report(result, StatusText(failed ? QueueState::Corrupt : QueueState::Complete), name);
    return true;
}

void SaveAsText(const std::filesystem::path& firstPart, const std::filesystem::path& outputDir,
                const StepRun& run, JoinDecodeResult& result) {
    std::string name = SafePathComponent(firstPart.filename().replace_extension(".TXT").string());
    CopyFileBytes(firstPart, outputDir / name);
    run.report(result, StatusText(QueueState::Complete), name);
}

// The folder the files are decoded in, emptied first and removed at the end whatever happens;
// the files the step finished get their names in the output folder.
class Staging {
public:
    Staging(const std::filesystem::path& outputDir, const std::filesystem::path& chosen)
        : dir_(chosen.empty() ? outputDir / OwnName() : chosen) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~Staging() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    void MoveInto(const std::filesystem::path& outputDir) const {
        for (const auto& file : std::filesystem::directory_iterator(dir_))
            if (file.is_regular_file())
                MoveFileIntoPlace(file.path(), outputDir / file.path().filename());
    }

private:
    // Hidden; the process id and a count keep two steps into one folder apart, of this process
    // or another.
    static std::string OwnName() {
        static std::atomic<unsigned> count{0};
        return ".decoding-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    }

    std::filesystem::path dir_;
};

} // namespace

JoinDecodeResult JoinAndDecode(const std::vector<std::filesystem::path>& partFiles,
                               const std::filesystem::path& outputDir, const JoinDecodeOptions& options) {
    JoinDecodeResult result;
    StepRun run(options);
    if (partFiles.empty()) {
        result.Finished = true;
        result.Status = StatusText(QueueState::Empty);
        result.Reports.push_back({result.Status, ""});
        return result;
    }
    std::filesystem::create_directory(outputDir);

    auto detection = Detect(partFiles, run);
    if (!detection || run.stopRequested())
        return result;
    run.keepAlive();

    Staging staging(outputDir, options.StagingDir);
    switch (detection->content) {
    case Content::YEnc:
        DecodeYEnc(partFiles, staging.dir(), run, result);
        break;
    case Content::UU:
        if (!DecodeUu(partFiles, staging.dir(), *detection, run, result))
            return JoinDecodeResult{};
        break;
    case Content::Text:
        SaveAsText(partFiles.front(), staging.dir(), run, result);
        break;
    }
    staging.MoveInto(outputDir);
    return result;
}

} // namespace tarvik
