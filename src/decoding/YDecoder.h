// TyDecoder turns files of downloaded article text that carry yEnc data back into the posted files:
// it finds the keyword lines, writes each part at its offset in the output folder, checks lengths
// and CRC-32 values, and reports per part and per file through its events. A run is synchronous.
#pragma once

#include "decoding/Crc32.h"
#include "decoding/DecoderFiles.h"
#include "decoding/YEncKernel.h"
#include "decoding/YEncKeyword.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik {

// The decoder's own failures: buffers that cannot be had, a missing input, an output that cannot
// be created. File system errors during the run come as FileError.
class EyDecoder : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TyDecoder {
public:
    using TyDecProgressEvent = std::function<void(TyDecoder& sender, std::uint16_t percent, bool& abort)>;
    using TyDecNotice = std::function<void(TyDecoder& sender, const std::string& msg)>;
    using TOnDebugMessage = std::function<void(const std::string& msg)>;
    using TyDecDoneDecodeEvent = std::function<void(TyDecoder& sender, const std::string& filename,
                                                    std::int64_t filesize, bool corrupt, bool complete)>;
    using TyDecStartPartEvent =
        std::function<void(TyDecoder& sender, const std::string& filename, std::int32_t partNo)>;
    using TyDecDonePartEvent = std::function<void(TyDecoder& sender, const std::string& filename,
                                                  std::int32_t partNo, bool corrupt)>;

    static constexpr std::size_t kBufferSize = 2'097'152;
    static constexpr std::size_t kProgressInterval = 150'000;

    TyDecoder();
    ~TyDecoder();
    TyDecoder(const TyDecoder&) = delete;
    TyDecoder& operator=(const TyDecoder&) = delete;

    // Setting true runs DecodeFile and returns when it ends; reads true only during a run.
    bool Active() const { return active_; }
    void setActive(bool active);

    // The input files, decoded in list order.
    std::vector<std::string>& InputFileList() { return inputFileList_; }
    void setInputFileList(std::vector<std::string> files) { inputFileList_ = std::move(files); }
    const std::string& InputFileName() const { return inputFileName_; }

    // Where output files are created; a "/" is appended whenever an output file is opened.
    const std::string& OutputPath() const { return outputPath_; }
    void setOutputPath(std::string path) { outputPath_ = std::move(path); }
    // Decode each input file into its own folder instead of OutputPath.
    bool DecodeToInputFolder() const { return decodeToInputFolder_; }
    void setDecodeToInputFolder(bool value) { decodeToInputFolder_ = value; }

    const std::string& OutputFileName() const { return outputFileName_; }
    const std::string& Filename() const { return filename_; }
    bool FileCorrupt() const { return fileCorrupt_; }
    const std::string& CorruptReason() const { return corruptReason_; }
    std::int32_t TotalParts() const { return totalParts_; }
    std::int32_t PartNo() const { return partNo_; }
    // The expected CRCs of the part and file last checked; none when their lines carry none, or one
    // that is not hex (which is damage).
    std::optional<std::uint32_t> PartCRC32() const { return partCRC32_; }
    std::optional<std::uint32_t> FileCRC32() const { return fileCRC32_; }
    // The computed CRCs; FFFFFFFF before anything started them.
    std::uint32_t CalcPartCRC32() const { return calcPartCRC32_; }
    std::uint32_t CalcFileCRC32() const { return calcFileCRC32_; }
    std::int64_t PartSize() const { return partSize_; }
    std::int64_t FileSize() const { return fileSize_; }
    bool MultiPart() const { return multiPart_; }

    // The whole run over InputFileList.
    void DecodeFile();

    // Which implementations decode and check; the fastest supported ones by default.
    YEncDecodePath DecodePath() const { return decodePath_; }
    void setDecodePath(YEncDecodePath path);
    Crc32Method CrcMethod() const { return crcMethod_; }
    void setCrcMethod(Crc32Method method);

    TyDecProgressEvent OnProgress;
    TyDecNotice OnNotice;
    TOnDebugMessage OnDebugMessage;
    TyDecDoneDecodeEvent OnDoneDecode;
    TyDecStartPartEvent OnStartPart;
    TyDecDonePartEvent OnDonePart;

private:
    // What the decoder knows about one output file over a run.
    struct FileStatistics {
        std::string FileName;
        std::int32_t HighestPart = 0;
        std::int32_t PartCount = 0;
        std::int32_t CorruptParts = 0;
        bool LastPartSeen = false;
        bool Reported = false;
    };

    enum class BufferResult { NextRead, Aborted };

    void resetResults();
    void decodeInputFile(const std::string& name);
    BufferResult runBufferSteps(std::size_t count, bool filledBuffer, std::uint64_t bufferOffset,
                                bool& searching, bool& beginFound);
    // The position of the "=" that starts a keyword; none when the buffer ran out or the run was
    // aborted (abort_ tells which).
    std::optional<std::size_t> decodeBuffer(std::size_t from, std::size_t count);
    void flushOutputBuffer();
    void openOutputFile(const TKeyword& keyword);
    // Moves the output to where a line places its part, or sets the part's bytes aside when the
    // line places it outside the declared file.
    void placePart(const TKeyword& keyword);
    void seekOutput(std::int64_t begin);
    // How many of `count` buffered bytes may be written at the output position.
    std::size_t writableBytes(std::size_t count) const;
    void checkKeywords();
    void endOfPart();
    void handleKeyword(const TKeyword& keyword);
    FileStatistics& statisticsFor(const std::string& name);
    bool progress(std::uint16_t percent);
    // Closes the files and frees what the run holds, after an abort or an exception as at its end.
    void releaseRun();

    bool debugging() const { return static_cast<bool>(OnDebugMessage); }
    void debug(const std::string& msg) const;
    void debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    bool active_ = false;
    std::vector<std::string> inputFileList_;
    std::string inputFileName_;
    std::string outputPath_;
    bool decodeToInputFolder_ = false;
    std::string outputFileName_;
    std::string filename_;
    bool fileCorrupt_ = false;
    std::string corruptReason_;
    std::int32_t totalParts_ = -1;
    std::int32_t partNo_ = -1;
    std::optional<std::uint32_t> partCRC32_;
    std::uint32_t calcPartCRC32_ = 0xFFFFFFFFu;
    std::int64_t partSize_ = -1;
    std::optional<std::uint32_t> fileCRC32_;
    std::uint32_t calcFileCRC32_ = 0xFFFFFFFFu;
    std::int64_t fileSize_ = -1;
    bool multiPart_ = false;

    YEncDecodePath decodePath_;
    Crc32Method crcMethod_;

    std::unique_ptr<std::uint8_t[]> input_;
    std::unique_ptr<std::uint8_t[]> output_;
    std::size_t outputCount_ = 0;
    std::uint32_t outputCrc_ = 0; // CRC of the bytes in the output buffer
    std::uint32_t reads_ = 0;
    std::uint64_t inputSize_ = 0;
    bool escapePending_ = false;
    bool abort_ = false;
    std::array<TKeyword, 4> slots_{};
    std::string currentOutputName_;
    std::int64_t lastEnd_ = -1;
    // Bytes decoded since the current part began (its "=ybegin" or "=ypart" line), written or not.
    std::uint64_t partBytes_ = 0;
    // Nothing is written at or beyond this offset: the end of the current part, or the declared
    // size of a file without part lines.
    std::optional<std::uint64_t> writeEnd_;
    // The current part's place is damaged: its bytes are decoded and checked but not written.
    bool partSetAside_ = false;
    std::vector<FileStatistics> statistics_;
    std::optional<std::size_t> currentStatistics_;
    DecoderInputFile inputFile_;
    DecoderOutputFile outputFile_;
};

} // namespace tarvik
