// Fills an index straight through its store, as years of scans would: N posted files of 1 to 8
// segments, 1000 files to a release, subjects made of common words and a running number, dates
// one second apart. For the index service's load figures (bench/indexd_load.sh), on either store.
//
//   indexd_fill --db FILE|ADDRESS --files N [--batch FILES]
#include "indexd/store/IndexStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace tarvik::indexd;

int main(int argc, char** argv) {
    std::string database;
    long long count = 0;
    long long batch = 2000;
    // Arguments are read as option and value pairs, so a last option with no value after it is
    // dropped and an unknown option is skipped together with its value; atoll yields 0 for text
    // that is not a number, which the check below turns into the usage message.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--db")
            database = argv[i + 1];
        else if (option == "--files")
            count = std::atoll(argv[i + 1]);
        else if (option == "--batch")
            batch = std::atoll(argv[i + 1]);
    }
    if (database.empty() || count <= 0 || batch <= 0) {
        std::cerr << "usage: indexd_fill --db FILE|ADDRESS --files N [--batch FILES]\n";
        return 2;
    }
    static const char* const words[] = {"holiday", "linux",   "iso",        "movie",     "music",
                                        "album",   "backup",  "photos",     "debian",    "archive",
                                        "season",  "episode", "collection", "documents", "video",
                                        "mp3",     "flac",    "dvd",        "remaster",  "draft"};
    constexpr int kWords = sizeof words / sizeof words[0];
    constexpr long long kFilesPerRelease = 1000;
    // A fixed seed gives the same names and part counts on every run, so two fills of the same N
    // can be compared.
    std::mt19937 random(18);
    auto store = OpenIndexStore(database);
    // The clock starts after the store is opened, so opening it is not part of the measured rate.
    const auto started = std::chrono::steady_clock::now();
    long long segments = 0;
    // The inner loop advances done, and each round hands the store one release.
    for (long long done = 0; done < count;) {
        // A batch is whole releases, so that a release's files go in together.
        const long long release = done / kFilesPerRelease;
        std::vector<PostedFile> files;
        // The inner loop also stops where done reaches the next multiple of 1000. For example,
        // with --files 2500 the calls get 1000, 1000 and 500 files.
        const long long end = std::min(count, done + std::max(batch, kFilesPerRelease));
        for (; done < end && done / kFilesPerRelease == release; ++done) {
            PostedFile file;
            // Three words picked with repeats can come out the same for many files; the running
            // number appended keeps every name distinct.
            std::string name = std::string(words[random() % kWords]) + "-" + words[random() % kWords] + "-" +
                               words[random() % kWords] + "." + std::to_string(done);
            // The result is 1 to 8 segments per file, so about 4.5 on average.
            const int parts = 1 + static_cast<int>(random() % 8);
            file.subject =
                "[" + std::to_string(done) + "] \"" + name + ".rar\" yEnc (1/" + std::to_string(parts) + ")";
            // Posters cycle through 97 names and groups through 7, so neighbouring files seldom
            // share both.
            file.poster = "poster" + std::to_string(done % 97) + "@example.com";
            // posted grows by one per file, which makes the dates one second apart.
            file.posted = 1700000000 + done;
            file.group = "alt.binaries.load" + std::to_string(done % 7);
            // Segment numbers run from 1 to parts, all 768000 bytes. The message-id carries the
            // part, the part count and the file number, so it is unique across the whole fill.
            for (int p = 1; p <= parts; ++p)
                file.segments.push_back({p, 768000,
                                         "part" + std::to_string(p) + "of" + std::to_string(parts) + "." +
                                             std::to_string(done) + "@load.example"});
            // The running total feeds the segments-per-second figure at the end.
            segments += parts;
            files.push_back(std::move(file));
        }
        // The tag's first field carries the release number, so each release gets its own tag.
        store->AddFiles(
            files, ReleaseTag{"load\n" + std::to_string(release), "load release " + std::to_string(release)});
        // Rounds end at multiples of 1000 or at count, so done lands exactly on every multiple of
        // 100000; '\r' makes each report overwrite the last.
        if (done % 100000 == 0)
            std::cerr << done << " files\r" << std::flush;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("filled %lld files, %lld segments in %.1f s (%.0f files/s, %.0f segments/s)\n", count,
                segments, seconds, count / seconds, segments / seconds);
    return 0;
}
