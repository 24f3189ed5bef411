// yEnc decoding throughput, in bytes of encoded input per second, with CRC-32: the whole decoder over
// article files on disk, and the byte loop plus CRC over the same articles in memory, for every
// decode path the processor has. `--articles=DIR` decodes the part files in DIR (in name order);
// without it, about 100 MiB of articles of 128-character lines and 768,000-byte parts are made
// first. bench/yenc_decode_compare.py runs this against python3-sabyenc on the same files.
#include "core/util/FileIo.h"
#include "decoding/Crc32.h"
#include "decoding/YDecoder.h"
#include "decoding/YEncKernel.h"
#include "support/YEncPost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace tarvik;
namespace fs = std::filesystem;

// Each generated part holds this many raw bytes before encoding, the same figure passed as the
// part size to the poster.
constexpr std::size_t kPartSize = 768'000;
constexpr std::size_t kParts = 132; // about 100 MiB encoded

// files and contents line up entry for entry in sorted name order. encodedBytes is the sum of the
// contents' sizes and is the byte count every decode benchmark reports per iteration.
struct ArticleSet {
    std::vector<std::string> files;
    std::vector<std::string> contents;
    std::uint64_t encodedBytes = 0;
    fs::path outputDir;
    fs::path madeDir; // removed at the end when the set was made here
};

// A function-local static shares one set between main and every benchmark; main fills it before
// any benchmark is registered.
ArticleSet& Articles() {
    static ArticleSet set;
    return set;
}

// The data is random but seeded with 1, so each run encodes the same bytes. Names are zero-padded
// to three digits (part001 to part132) so that sorting by name in LoadArticles keeps part order.
void MakeArticles(const fs::path& dir) {
    const auto articles =
        test::YEncPostArticles("bench.bin", test::RandomBytes(kPartSize * kParts, 1), kPartSize);
    char name[64];
    for (std::size_t part = 1; part <= articles.size(); ++part) {
        std::snprintf(name, sizeof name, "part%03zu.tmp", part);
        WriteFileAtomically(dir / name, articles[part - 1]);
    }
}

// Only regular files are taken, and they are sorted by full path. Their whole contents are read
// into memory here so that DecodeInMemory times no disk reads.
void LoadArticles(const fs::path& dir) {
    ArticleSet& set = Articles();
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            set.files.push_back(entry.path().string());
    std::sort(set.files.begin(), set.files.end());
    for (const auto& file : set.files) {
        set.contents.push_back(ReadWholeFile(file));
        set.encodedBytes += set.contents.back().size();
    }
}

// Each timed iteration calls setActive(true) on the same decoder over the whole file list.
void DecodeFiles(benchmark::State& state, YEncDecodePath path, Crc32Method crc) {
    if (!YEncDecodePathSupported(path) || !Crc32MethodSupported(crc)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    ArticleSet& set = Articles();
    TyDecoder decoder;
    decoder.setDecodePath(path);
    decoder.setCrcMethod(crc);
    decoder.setOutputPath(set.outputDir.string());
    decoder.setInputFileList(set.files);
    bool allGood = true;
    // The callback ANDs every part's corrupt flag into allGood, so one corrupt part in any
    // iteration marks the whole run as failed after the loop.
    decoder.OnDonePart = [&](TyDecoder&, const std::string&, std::int32_t, bool corrupt) {
        allGood &= !corrupt;
    };
    for (auto _ : state)
        decoder.setActive(true);
    if (!allGood)
        state.SkipWithError("a part was reported corrupt");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.encodedBytes));
}

// The data of one article: from the line after "=ypart" to the "=yend" line.
std::size_t DataStart(const std::string& article) {
    auto part = article.find("=ypart");
    auto from = part == std::string::npos ? article.find("=ybegin") : part;
    // With neither marker present, find returns npos, and npos + 1 wraps to 0, so the whole
    // article is decoded.
    return article.find('\n', from) + 1;
}

void DecodeInMemory(benchmark::State& state, YEncDecodePath path, Crc32Method crc) {
    if (!YEncDecodePathSupported(path) || !Crc32MethodSupported(crc)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    ArticleSet& set = Articles();
    std::size_t largest = 0;
    for (const auto& article : set.contents)
        largest = std::max(largest, article.size());
    // One buffer, sized by the largest article plus the kernel's slack, is reused for every
    // article.
    std::vector<std::uint8_t> out(largest + kYEncOutputSlack);
    std::uint32_t check = 0;
    for (auto _ : state) {
        for (const auto& article : set.contents) {
            std::size_t start = DataStart(article);
            // escape and partCrc are reset per article, so each part decodes as if read on its
            // own.
            bool escape = false;
            std::uint32_t partCrc = 0;
            DecodeYEncBytesWithCrc(path, crc, reinterpret_cast<const std::uint8_t*>(article.data()) + start,
                                   article.size() - start, out.data(), escape, partCrc);
            // XORing the CRCs and passing the result to DoNotOptimize keeps the decode calls from
            // being optimised away.
            check ^= partCrc;
        }
        benchmark::DoNotOptimize(check);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.encodedBytes));
}

void Crc32Only(benchmark::State& state, Crc32Method method) {
    if (!Crc32MethodSupported(method)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    // The block is the decoder's buffer size, and the CRC is chained across iterations as over one
    // long stream.
    std::string block(TyDecoder::kBufferSize, 'x');
    std::uint32_t crc = 0;
    for (auto _ : state) {
        crc = Crc32UpdateUsing(method, crc, block.data(), block.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void RegisterAll() {
    const Crc32Method best = FastestCrc32Method();
    // Scalar decoding with slice-by-8 is always registered as the baseline. The loop below pairs
    // every decode path the processor supports with the fastest CRC method.
    benchmark::RegisterBenchmark("DecodeFiles/scalar+slice-by-8", DecodeFiles, YEncDecodePath::Scalar,
                                 Crc32Method::SliceBy8)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("DecodeInMemory/scalar+slice-by-8", DecodeInMemory, YEncDecodePath::Scalar,
                                 Crc32Method::SliceBy8)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    for (auto path : SupportedYEncDecodePaths()) {
        std::string suffix = std::string(YEncDecodePathName(path)) + "+" + Crc32MethodName(best);
        benchmark::RegisterBenchmark(("DecodeFiles/" + suffix).c_str(), DecodeFiles, path, best)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark(("DecodeInMemory/" + suffix).c_str(), DecodeInMemory, path, best)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    for (auto method : SupportedCrc32Methods())
        benchmark::RegisterBenchmark((std::string("Crc32/") + Crc32MethodName(method)).c_str(), Crc32Only,
                                     method);
}

} // namespace

// "--articles=" is removed before benchmark::Initialize sees the arguments; 11 is its length, so
// the rest is the folder.
int main(int argc, char** argv) {
    std::vector<char*> args;
    fs::path articles;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--articles="))
            articles = std::string(arg.substr(11));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    ArticleSet& set = Articles();
    // The process id in the name keeps simultaneous runs apart. remove_all at the end deletes
    // generated articles and decoded output, but not a folder given with --articles.
    fs::path work = fs::temp_directory_path() / ("tarvik-yenc-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "out");
    set.outputDir = work / "out";
    if (articles.empty()) {
        articles = work / "articles";
        fs::create_directory(articles);
        MakeArticles(articles);
    }
    LoadArticles(articles);
    std::cerr << set.files.size() << " article files, " << set.encodedBytes << " bytes encoded, from "
              << articles << "\n";

    // Registration comes after loading because the benchmarks read the shared set.
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}
