#include "decoding/YDecoder.h"

#include "core/util/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <strings.h>

namespace tarvik {
namespace {

constexpr std::uint32_t kUnknownCrc = 0xFFFFFFFFu;

struct LineEnd {
    std::size_t position; // the CR of a CR LF, a lone LF, or the buffer's last byte
    bool crlf;
};

// The "=" of the first "=y" at or after `from`, both bytes inside the buffer.
std::optional<std::size_t> FindNextKeyword(const std::uint8_t* buffer, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i + 1 < count; ++i) {
        const void* found = std::memchr(buffer + i, '=', count - 1 - i);
        if (!found)
            return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - buffer);
        if (buffer[i + 1] == 'y')
            return i;
    }
    return std::nullopt;
}

LineEnd FindLineEnd(const std::uint8_t* buffer, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < count; ++i) {
        if (buffer[i] == '\n')
            return {i, false};
        if (buffer[i] == '\r' && i + 1 < count && buffer[i + 1] == '\n')
            return {i, true};
    }
    return {count - 1, false};
}

// Whether a line places a part at all: a part line always does, other lines by begin or end values.
bool PlacesAPart(const TKeyword& keyword) {
    return keyword.Kind == kwPart || keyword.Begin >= 0 || keyword.End >= 0 ||
           keyword.unusable(kvBegin | kvEnd);
}

// Whether a line's begin and end (counted from 1) place a part inside a file of the declared size.
// Without a declared size nothing bounds an offset, so no place is valid.
bool PlacedWithin(const TKeyword& keyword, std::int64_t fileSize) {
    return !keyword.unusable(kvBegin | kvEnd) && keyword.Begin >= 1 && keyword.End >= keyword.Begin &&
           fileSize >= 0 && keyword.End <= fileSize;
}

// Whether a line gives a CRC, readable or not.
bool CrcGiven(const std::optional<std::uint32_t>& crc, bool unusable) {
    return crc || unusable;
}

unsigned long long U(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

long long S(std::int64_t value) {
    return static_cast<long long>(value);
}

} // namespace

TyDecoder::TyDecoder() : decodePath_(FastestYEncDecodePath()), crcMethod_(FastestCrc32Method()) {}

TyDecoder::~TyDecoder() = default;

void TyDecoder::setActive(bool active) {
    if (!active || active_)
        return;
    active_ = true;
    struct ClearActive {
        bool& flag;
        ~ClearActive() { flag = false; }
    } clearActive{active_};
    debug("activated");
    DecodeFile();
    debug("done");
}

void TyDecoder::setDecodePath(YEncDecodePath path) {
    if (!YEncDecodePathSupported(path))
        throw std::invalid_argument(std::string("yEnc decode path not supported here: ") +
                                    YEncDecodePathName(path));
    decodePath_ = path;
}

void TyDecoder::setCrcMethod(Crc32Method method) {
    if (!Crc32MethodSupported(method))
        throw std::invalid_argument(std::string("CRC-32 method not supported here: ") +
                                    Crc32MethodName(method));
    crcMethod_ = method;
}

void TyDecoder::debug(const std::string& msg) const {
    if (OnDebugMessage)
        OnDebugMessage(msg);
}

void TyDecoder::debugf(const char* format, ...) const {
    if (!OnDebugMessage)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OnDebugMessage(text);
}

void TyDecoder::resetResults() {
    multiPart_ = false;
    fileCorrupt_ = false;
    filename_.clear();
    partNo_ = -1;
    totalParts_ = -1;
    partCRC32_.reset();
    calcPartCRC32_ = kUnknownCrc;
    partSize_ = -1;
    fileCRC32_.reset();
    calcFileCRC32_ = kUnknownCrc;
    fileSize_ = -1;
    partBytes_ = 0;
    writeEnd_.reset();
    partSetAside_ = false;
}

void TyDecoder::DecodeFile() {
    abort_ = false;
    resetResults();
    currentStatistics_.reset();
    debug("DecodeFile() init");
    try {
        input_.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
        output_.reset(new (std::nothrow) std::uint8_t[kBufferSize + kYEncOutputSlack]);
        if (!input_ || !output_)
            throw EyDecoder("Insufficient memory to allocate buffers");
        debugf("ibs=(%zu) obs=(%zu)", kBufferSize, kBufferSize);
        outputCount_ = 0;

        // A handler may change the list while the run goes on; the run keeps the list it started with.
        const std::vector<std::string> inputs = inputFileList_;
        for (const auto& name : inputs) {
            decodeInputFile(name);
            if (abort_) {
                releaseRun();
                return;
            }
        }

        debug("close output file");
        outputFile_.close();
        input_.reset();
        output_.reset();
        while (!statistics_.empty()) {
            const FileStatistics entry = statistics_.back();
            statistics_.pop_back();
            if (OnDoneDecode && !entry.Reported)
                OnDoneDecode(*this, entry.FileName, fileSize_, entry.CorruptParts > 0,
                             entry.LastPartSeen && entry.PartCount == entry.HighestPart);
        }
        currentStatistics_.reset();
        debug("end decode");
        currentOutputName_.clear();
    } catch (...) {
        releaseRun();
        throw;
    }
}

void TyDecoder::releaseRun() {
    inputFile_.close();
    outputFile_.close();
    input_.reset();
    output_.reset();
    outputCount_ = 0;
    statistics_.clear();
    currentStatistics_.reset();
    currentOutputName_.clear();
}

bool TyDecoder::progress(std::uint16_t percent) {
    abort_ = false;
    OnProgress(*this, percent, abort_);
    return abort_;
}

void TyDecoder::decodeInputFile(const std::string& name) {
    inputFileName_ = name;
    std::error_code error;
    if (name.empty() || !std::filesystem::exists(name, error))
        throw EyDecoder("Input file not found: " + name);
    debugf("if=(%s)", name.c_str());
    if (!inputFile_.open(name))
        throw EyDecoder("Input file not found: " + name);

    if (decodeToInputFolder_) {
        auto folder = std::filesystem::path(name).parent_path();
        outputPath_ = (folder.empty() ? std::string(".") : folder.string()) + "/";
    }
    bool beginFound = false;
    reads_ = 0;
    inputSize_ = inputFile_.size();
    debugf("ifs=(%llu)", U(inputSize_));
    if (OnProgress && progress(0))
        return;

    escapePending_ = false;
    bool searching = true;
    for (;;) {
        std::uint64_t offset = inputFile_.position();
        std::size_t count = inputFile_.read(input_.get(), kBufferSize);
        ++reads_;
        debugf("read %zu bytes, fp@%llu", count, U(inputFile_.position()));
        if (count == 0) {
            debug("eof detected, bailing");
            break;
        }
        bool filled = count == kBufferSize;
        // An "=" that ends a full read is read again with what follows it, so that an "=y" split
        // by the read boundary starts a keyword line like any other.
        if (filled && input_[count - 1] == '=') {
            --count;
            inputFile_.seek(offset + count);
        }
        debug("enter decode loop");
        if (runBufferSteps(count, filled, offset, searching, beginFound) == BufferResult::Aborted)
            return;
    }

    flushOutputBuffer();
    debug("close input file");
    inputFile_.close();
    if (!beginFound && OnNotice)
        OnNotice(*this, "No yEncoded data found in input file: " + inputFileName_);
}

TyDecoder::BufferResult TyDecoder::runBufferSteps(std::size_t count, bool filledBuffer,
                                                  std::uint64_t bufferOffset, bool& searching,
                                                  bool& beginFound) {
    const std::uint8_t* buffer = input_.get();
    const std::size_t last = count - 1;
    DebugSink sink;
    if (debugging())
        sink = [this](const std::string& msg) { debug(msg); };

    std::size_t p = 0;
    do {
        if (searching) {
            debug("FindNextKeyword ret 1");
            auto keyword = FindNextKeyword(buffer, p, count);
            if (!keyword) {
                debug("no kwd this buf, next");
                return BufferResult::NextRead;
            }
            p = *keyword;
            LineEnd lineEnd = FindLineEnd(buffer, p, count);
            // A line that runs to the end of a full read may go on in the next one: read it again
            // from its "=". A line that fills a whole read is taken as it stands.
            if (lineEnd.position == last && filledBuffer && p > 0) {
                debug("buf ends mid-keyword");
                inputFile_.seek(bufferOffset + p);
                debugf("reposition to fp@%llu", U(bufferOffset + p));
                return BufferResult::NextRead;
            }
            std::size_t lineStop = lineEnd.crlf ? lineEnd.position : lineEnd.position + 1;
            TKeyword record = ParseKeywordLine(
                std::string_view(reinterpret_cast<const char*>(buffer + p + 1), lineStop - p - 1), sink);
            if (record.Kind == kwBegin)
                slots_.fill(TKeyword{});
            slots_[record.Kind] = record;

            if (record.Kind == kwEnd) {
                checkKeywords();
                endOfPart();
                debugf("yend - Size: %lld / Part: %d / PCRC: %.8X / CRC: %.8X", S(record.Size), record.Part,
                       record.PCrc32.value_or(kUnknownCrc), record.Crc32.value_or(kUnknownCrc));
                debugf("orig PCRC32: (%.8X) / calc PCRC32=(%.8X)", partCRC32_.value_or(kUnknownCrc),
                       calcPartCRC32_);
                p = lineStop;
                searching = true;
                continue;
            }
            if (record.Kind == kwBegin)
                beginFound = true;
            handleKeyword(record);
            p = lineStop;
            openOutputFile(record);
        }

        auto decoded = decodeBuffer(p, count);
        if (abort_)
            return BufferResult::Aborted;
        searching = decoded.has_value();
        p = decoded.value_or(count);
    } while (p < last);
    return BufferResult::NextRead;
}

void TyDecoder::handleKeyword(const TKeyword& keyword) {
    if (keyword.Kind == kwBegin) {
        filename_ = keyword.Name;
        partNo_ = keyword.Part;
        totalParts_ = keyword.Total;
        fileSize_ = keyword.Size;
        calcFileCRC32_ = 0;
        // The part that this line opens runs until a "=ypart" line starts another; a single-part
        // post has no other.
        calcPartCRC32_ = 0;
        partBytes_ = 0;
        partSetAside_ = false;
        if (keyword.Size >= 0)
            writeEnd_ = static_cast<std::uint64_t>(keyword.Size);
        else
            writeEnd_.reset();
        debugf("ybegin - Size: %lld / Part: %d / Total: %d / Line: %d / File: %s", S(keyword.Size),
               keyword.Part, keyword.Total, keyword.Line, keyword.Name.c_str());
    } else if (keyword.Kind == kwPart) {
        debugf("ypart - Begin: %lld / End: %lld", S(keyword.Begin), S(keyword.End));
        FileStatistics& entry = statisticsFor(filename_);
        if (partNo_ > entry.HighestPart)
            entry.HighestPart = partNo_;
        ++entry.PartCount;
        calcPartCRC32_ = 0;
        partBytes_ = 0;
        if (OnStartPart && partNo_ >= 0)
            OnStartPart(*this, filename_, partNo_);
    }
}

TyDecoder::FileStatistics& TyDecoder::statisticsFor(const std::string& name) {
    auto found = std::find_if(statistics_.begin(), statistics_.end(), [&](const FileStatistics& entry) {
        return entry.FileName.size() == name.size() &&
               ::strcasecmp(entry.FileName.c_str(), name.c_str()) == 0;
    });
    if (found == statistics_.end()) {
        statistics_.push_back(FileStatistics{name});
        found = statistics_.end() - 1;
    }
    currentStatistics_ = static_cast<std::size_t>(found - statistics_.begin());
    return *found;
}

std::optional<std::size_t> TyDecoder::decodeBuffer(std::size_t from, std::size_t count) {
    const std::uint8_t* buffer = input_.get();
    debugf("decodeBuffer(%zu,%zu)", from, count - 1);
    outputCount_ = 0;
    outputCrc_ = 0;
    std::size_t position = from;
    while (position < count) {
        std::size_t stop = OnProgress ? std::min(count, position + kProgressInterval) : count;
        YEncDecodeStep step =
            DecodeYEncBytesWithCrc(decodePath_, crcMethod_, buffer + position, stop - position,
                                   output_.get() + outputCount_, escapePending_, outputCrc_);
        outputCount_ += step.written;
        if (step.keyword) {
            flushOutputBuffer();
            std::size_t letter = position + step.consumed;
            return letter > from && buffer[letter - 1] == '=' ? letter - 1 : letter;
        }
        position = stop;
        if (OnProgress) {
            std::uint64_t done = std::min<std::uint64_t>(std::uint64_t{reads_} * kBufferSize, inputSize_);
            auto percent = static_cast<std::uint16_t>(inputSize_ == 0 ? 100 : done * 100 / inputSize_);
            if (progress(percent)) {
                debug("user abort");
                slots_.fill(TKeyword{});
                releaseRun();
                return std::nullopt;
            }
        }
    }
    flushOutputBuffer();
    return std::nullopt;
}

void TyDecoder::flushOutputBuffer() {
    if (outputFile_.isOpen()) {
        debugf("FlushOutputBuffer() before write: fp@%llu", U(outputFile_.position()));
        std::size_t writable = writableBytes(outputCount_);
        outputFile_.write(output_.get(), writable);
        // The CRC of the buffered bytes was taken while decoding them; it continues both running CRCs.
        // The checks cover every byte decoded, also those that were not written.
        calcPartCRC32_ = Crc32Combine(calcPartCRC32_, outputCrc_, outputCount_);
        calcFileCRC32_ = Crc32Combine(calcFileCRC32_, outputCrc_, outputCount_);
        partBytes_ += outputCount_;
        debugf("FlushOutputBuffer() wrote %zu bytes: fp@%llu", writable, U(outputFile_.position()));
    }
    outputCount_ = 0;
    outputCrc_ = 0;
}

std::size_t TyDecoder::writableBytes(std::size_t count) const {
    if (partSetAside_)
        return 0;
    if (!writeEnd_)
        return count;
    std::uint64_t position = outputFile_.position();
    if (position >= *writeEnd_)
        return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, *writeEnd_ - position));
}

void TyDecoder::openOutputFile(const TKeyword& keyword) {
    if (!keyword.Name.empty() && keyword.Name != currentOutputName_) {
        if (!currentOutputName_.empty()) {
            debugf("OpenOutputFile: preclosing %s", currentOutputName_.c_str());
            outputFile_.close();
        }
        if (!outputPath_.empty() && outputPath_.back() != '/')
            outputPath_ += '/';
        outputFileName_ = outputPath_ + keyword.Name;
        currentOutputName_ = keyword.Name;
        debugf("OpenOutputFile(%s)", outputFileName_.c_str());
        if (!outputFile_.open(outputFileName_)) {
            const int error = errno;
            // No room for one more file is a full disk, which the download holds for rather than
            // failing the entry; it carries the error number so that callers can tell.
            if (IsOutOfSpace(error))
                throw FileError(
                    "Could not create output file: " + outputFileName_ + ": " + std::strerror(error), error);
            throw EyDecoder("Could not create output file: " + outputFileName_);
        }
    } else {
        debug("OpenOutputFile(): no action");
    }
    if (PlacesAPart(keyword))
        placePart(keyword);
}

void TyDecoder::placePart(const TKeyword& keyword) {
    if (keyword.Begin >= 0) {
        if (!outputFile_.isOpen())
            throw FileError("A part begins at offset " + std::to_string(keyword.Begin) +
                            " but no output file is open");
        if (keyword.Begin == 0)
            throw FileError("A part begins at the invalid offset 0");
    }
    // An offset beyond the declared size would have the output padded towards it, up to the whole
    // disk; the part is damage and none of its bytes are written.
    if (!PlacedWithin(keyword, fileSize_)) {
        debugf("part %lld-%lld outside the file size %lld: set aside", S(keyword.Begin), S(keyword.End),
               S(fileSize_));
        partSetAside_ = true;
        return;
    }
    partSetAside_ = false;
    writeEnd_ = static_cast<std::uint64_t>(keyword.End);
    seekOutput(keyword.Begin);
}

void TyDecoder::seekOutput(std::int64_t begin) {
    debugf("SeekOutput(%lld)", S(begin));
    auto target = static_cast<std::uint64_t>(begin - 1);
    std::uint64_t size = outputFile_.size();
    if (target <= size) {
        outputFile_.seek(target);
        debugf("seek: %llu", U(outputFile_.position()));
    } else {
        std::uint64_t padded = outputFile_.extendTo(target);
        debugf("pad %llu : %llu (%llu bytes)", U(size), U(outputFile_.position()), U(padded));
    }
}

void TyDecoder::checkKeywords() {
    corruptReason_.clear();
    fileCorrupt_ = false;
    auto corrupt = [this](std::string reason) {
        fileCorrupt_ = true;
        corruptReason_ = std::move(reason);
    };

    // The expected CRCs are those the current part's lines carry; an absent one proves nothing, one
    // that is not hex proves damage.
    std::optional<std::uint32_t> partCrc;
    std::optional<std::uint32_t> fileCrc;
    bool partCrcGiven = false;
    bool fileCrcGiven = false;
    for (const TKeyword& record : slots_) {
        if (!record.Name.empty())
            filename_ = record.Name;
        if (record.Part >= 0) {
            multiPart_ = true;
            partNo_ = record.Part;
        }
        if (record.Total >= 0) {
            multiPart_ = true;
            totalParts_ = record.Total;
        }
        if (CrcGiven(record.PCrc32, record.unusable(kvPCrc32))) {
            partCrc = record.PCrc32;
            partCrcGiven = true;
        }
        if (CrcGiven(record.Crc32, record.unusable(kvCrc32))) {
            fileCrc = record.Crc32;
            fileCrcGiven = true;
        }
        // Offsets count from 1 and end no earlier than they begin, so the length cannot overflow.
        if (record.Begin >= 1 && record.End >= record.Begin)
            partSize_ = record.End - record.Begin + 1;
        if (record.Size >= 0 && record.Kind == kwBegin)
            fileSize_ = record.Size;
        if (record.End != -1)
            lastEnd_ = record.End;
    }
    partCRC32_ = partCrc;
    fileCRC32_ = fileCrc;

    for (const TKeyword& record : slots_) {
        if (CrcGiven(record.PCrc32, record.unusable(kvPCrc32)) && record.PCrc32 != calcPartCRC32_)
            corrupt("Inconsistent CRC in part " + std::to_string(partNo_));
        if (!multiPart_ && record.Crc32 && record.Crc32 != fileCRC32_)
            corrupt("Inconsistent file CRC");
        if (PlacesAPart(record) && !PlacedWithin(record, fileSize_))
            corrupt("Invalid part length");
        else if (record.Begin >= 1 && record.End >= record.Begin &&
                 record.End - record.Begin + 1 != partSize_)
            corrupt("Invalid part length");
        if (record.unusable(kvSize) || (partNo_ < 0 && record.Size >= 0 && record.Size != fileSize_))
            corrupt("Invalid file size");
    }
    // The bytes decoded against what the lines declare: the part's range, or the size of a file
    // that has no part line. A CRC that happens to match does not make up for missing bytes.
    const TKeyword& part = slots_[kwPart];
    const TKeyword& begin = slots_[kwBegin];
    if (part.Kind == kwPart) {
        if (PlacedWithin(part, fileSize_) &&
            partBytes_ != static_cast<std::uint64_t>(part.End - part.Begin + 1))
            corrupt("Invalid part length");
    } else if (begin.Kind == kwBegin && begin.Size >= 0 &&
               partBytes_ != static_cast<std::uint64_t>(begin.Size)) {
        corrupt("Invalid file size");
    }
    debugf("CheckKeywords(): FCalcPartCRC32=(%.8X)", calcPartCRC32_);
    if (!multiPart_ && fileCrcGiven && fileCRC32_ != calcFileCRC32_)
        corrupt("Bad CRC");
    if (partNo_ >= 0 && partCrcGiven && partCRC32_ != calcPartCRC32_)
        corrupt("Bad CRC in part " + std::to_string(partNo_));
    if (fileCorrupt_)
        debugf("CheckKeywords(): setting corrupt (%s)", corruptReason_.c_str());
}

void TyDecoder::endOfPart() {
    if (!currentStatistics_) {
        if (OnDoneDecode)
            OnDoneDecode(*this, filename_, fileSize_, fileCorrupt_, true);
        return;
    }
    FileStatistics& entry = statistics_[*currentStatistics_];
    if (fileCorrupt_)
        ++entry.CorruptParts;
    if (lastEnd_ == fileSize_) {
        entry.LastPartSeen = true;
        debugf("this part end (%lld) = total file size (%lld)", S(lastEnd_), S(fileSize_));
    }
    if (OnDonePart)
        OnDonePart(*this, filename_, partNo_, fileCorrupt_);
    if (OnDoneDecode && entry.LastPartSeen && entry.PartCount == entry.HighestPart) {
        debugf("processed %d parts, assuming done", entry.PartCount);
        OnDoneDecode(*this, filename_, fileSize_, fileCorrupt_ || entry.CorruptParts > 0, true);
        entry.Reported = true;
    }
    debugf("FILE: %s Part#%d Total: %d Processed: %d Corrupt: %d LastProcessed: %s  PartEnd: %lld FileSize: "
           "%lld",
           filename_.c_str(), partNo_, entry.HighestPart, entry.PartCount, entry.CorruptParts,
           entry.LastPartSeen ? "Yes" : "No", S(lastEnd_), S(fileSize_));
    debug("");
    debugf("orig PCRC32: (%.8X) / calc PCRC32=(%.8X)  partsize=%lld", partCRC32_.value_or(kUnknownCrc),
           calcPartCRC32_, S(partSize_));
}

} // namespace tarvik
