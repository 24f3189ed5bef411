/*
 * Turns the download queue table into a self-checking byte layout and back. The layout holds a
 * magic tag, a format version, each field's type, size and name, a record count, every record's
 * values in field order, and a SHA-256 digest of all of that. Integers are little-endian, and
 * texts and blobs carry a 32-bit length. Reading checks the digest first, then matches stored
 * fields to the current record layout by name: a field the layout lacks is read and dropped, and a
 * field the file lacks keeps its default. Damage surfaces as QueueFileError.
 */
#include "core/tables/QueueFile.h"

#include "core/util/FileIo.h"

#include <array>
#include <cstring>
#include <nettle/sha2.h>
#include <optional>

namespace tarvik {
namespace {

constexpr std::string_view Magic = "TRVKQUE";
constexpr std::uint32_t FormatVersion = 1;
constexpr std::size_t DigestSize = SHA256_DIGEST_SIZE;
// The fewest bytes a field definition takes: type, size and name length with an empty name.
constexpr std::size_t MinFieldDefinitionSize = 1 + 4 + 2;

std::array<std::uint8_t, DigestSize> digestOf(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::array<std::uint8_t, DigestSize> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

class Writer {
public:
    // Writes sizeof(Int) bytes, low byte first; a negative value is sign-extended by the cast and
    // then cut, so an int32 of -1 becomes FF FF FF FF.
    template <class Int> void integer(Int value) {
        auto raw = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < sizeof(Int); ++i)
            out_.push_back(static_cast<char>((raw >> (8 * i)) & 0xFF));
    }
    void bytes(std::string_view value) {
        integer(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    void raw(std::string_view value) { out_.append(value); }
    std::string& result() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    Reader(std::string_view bytes, const std::string& fileName) : in_(bytes), fileName_(fileName) {}

    // Rebuilds the value from the little-endian bytes; the final cast wraps, so FF FF FF FF read
    // as int32 gives -1 again.
    template <class Int> Int integer() {
        auto raw = take(sizeof(Int));
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(Int); ++i)
            value |= std::uint64_t{static_cast<std::uint8_t>(raw[i])} << (8 * i);
        return static_cast<Int>(value);
    }
    std::string bytes() { return std::string(take(integer<std::uint32_t>())); }
    std::string_view take(std::size_t count) {
        // Compares against the bytes left instead of computing offset_ + count, which could wrap
        // for a huge count.
        if (in_.size() - offset_ < count)
            fail("it ends too early");
        auto part = in_.substr(offset_, count);
        offset_ += count;
        return part;
    }
    bool atEnd() const { return offset_ == in_.size(); }
    std::size_t left() const { return in_.size() - offset_; }

    [[noreturn]] void fail(const std::string& why) const {
        throw QueueFileError("The download queue file \"" + fileName_ + "\" is damaged: " + why + ".");
    }

private:
    std::string_view in_;
    std::size_t offset_ = 0;
    // Only a reference is held, so the name must outlive the Reader, as ParseQueue's parameter
    // does.
    const std::string& fileName_;
};

struct StoredField {
    FieldType type;
    std::optional<std::size_t> field; // the record field it fills, if we know it
};

// The fewest bytes a value of the type takes in a record: a text or blob has at least its length.
std::size_t minimumValueSize(FieldType type) {
    // Int32, Text and Blob each take 4 bytes (for a text or blob that is its length prefix), and
    // Int64 takes 8.
    return type == FieldType::Int64 ? 8 : 4;
}

FieldValue readValue(Reader& in, FieldType type) {
    switch (type) {
    case FieldType::Int32:
        return std::int64_t{in.integer<std::int32_t>()};
    case FieldType::Int64:
        return in.integer<std::int64_t>();
    case FieldType::Text:
    case FieldType::Blob:
        return in.bytes();
    }
    // ParseQueue refuses types outside 1 to 4 while reading the definitions, so this is not
    // reached from there; it ends every path of the function in a return or a throw.
    in.fail("a field has an unknown type");
}

} // namespace

std::string SerializeQueue(const QueueTable& table) {
    Writer out;
    out.raw(Magic);
    out.integer(FormatVersion);
    out.integer(static_cast<std::uint32_t>(QueueRecord::Fields.size()));
    for (const auto& field : QueueRecord::Fields) {
        out.integer(static_cast<std::uint8_t>(field.type));
        // The size is written for each field, but the reader discards it.
        out.integer(static_cast<std::uint32_t>(field.size));
        out.integer(static_cast<std::uint16_t>(field.name.size()));
        out.raw(field.name);
    }
    out.integer(static_cast<std::uint64_t>(table.count()));
    for (const auto& row : table.rows()) {
        for (std::size_t f = 0; f < QueueRecord::Fields.size(); ++f) {
            auto value = row.record.get(f);
            switch (QueueRecord::Fields[f].type) {
            case FieldType::Int32:
                // Int32 fields are held as int64 in memory and narrowed to 4 bytes here.
                out.integer(static_cast<std::int32_t>(std::get<std::int64_t>(value)));
                break;
            case FieldType::Int64:
                out.integer(std::get<std::int64_t>(value));
                break;
            case FieldType::Text:
            case FieldType::Blob:
                out.bytes(std::get<std::string>(value));
                break;
            }
        }
    }
    // The digest covers every byte written so far and is appended last, so ParseQueue finds it as
    // the final 32 bytes.
    auto digest = digestOf(out.result());
    out.raw(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return std::move(out.result());
}

std::vector<QueueRecord> ParseQueue(std::string_view bytes, const std::string& fileName) {
    Reader check(bytes, fileName);
    // The tag is checked before the digest, so some other file is reported as not a queue file
    // rather than as a checksum mismatch.
    if (bytes.size() < Magic.size() || bytes.substr(0, Magic.size()) != Magic)
        check.fail("it is not a queue file");
    // The file must hold at least the tag and the digest before the digest can be cut off.
    if (bytes.size() < Magic.size() + DigestSize)
        check.fail("it ends too early");
    auto body = bytes.substr(0, bytes.size() - DigestSize);
    auto digest = digestOf(body);
    if (std::memcmp(digest.data(), bytes.data() + body.size(), DigestSize) != 0)
        check.fail("its check sum does not match (the file is cut off or changed)");

    Reader in(body, fileName);
    in.take(Magic.size());
    // Version 0 and any version above the one this code writes are refused.
    if (auto version = in.integer<std::uint32_t>(); version == 0 || version > FormatVersion)
        in.fail("it was written in an unknown format version " + std::to_string(version));

    // Every count is weighed against the bytes left before anything is sized by it: a damaged or
    // crafted count must give this error, not a demand for gigabytes.
    auto fieldCount = in.integer<std::uint32_t>();
    // Each definition takes at least 7 bytes, so with 70 bytes left at most 10 fields can fit.
    if (fieldCount > in.left() / MinFieldDefinitionSize)
        in.fail("it defines more fields than it holds");
    std::vector<StoredField> stored(fieldCount);
    for (auto& field : stored) {
        auto type = in.integer<std::uint8_t>();
        if (type < 1 || type > 4)
            in.fail("a field has an unknown type");
        field.type = static_cast<FieldType>(type);
        in.integer<std::uint32_t>();
        auto name = in.take(in.integer<std::uint16_t>());
        field.field = FindField(QueueRecord::Fields, name);
        // Only the integer-or-bytes class must agree. Int32 and Int64 may stand for each other, as
        // may Text and Blob, but an integer field stored as text fails.
        if (field.field && (QueueRecord::Fields[*field.field].type == FieldType::Int32 ||
                            QueueRecord::Fields[*field.field].type == FieldType::Int64) !=
                               (field.type == FieldType::Int32 || field.type == FieldType::Int64))
            in.fail("the field \"" + std::string(name) + "\" has another type");
    }

    auto count = in.integer<std::uint64_t>();
    std::size_t recordSize = 0; // the fewest bytes one record takes
    for (const auto& field : stored)
        recordSize += minimumValueSize(field.type);
    // With no fields, every record would take zero bytes, so any count above zero is refused.
    // Otherwise, for Int64 plus Text (12 bytes per record) with 100 bytes left, at most 8 records
    // pass.
    if (count > 0 && (recordSize == 0 || count > in.left() / recordSize))
        in.fail("it counts more records than it holds");
    std::vector<QueueRecord> records;
    records.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t r = 0; r < count; ++r) {
        QueueRecord record;
        for (const auto& field : stored) {
            // Values of fields the layout does not know are still read, to step past them, and
            // then dropped.
            auto value = readValue(in, field.type);
            if (field.field)
                record.set(*field.field, std::move(value));
        }
        records.push_back(std::move(record));
    }
    if (!in.atEnd())
        in.fail("it has bytes after the last record");
    return records;
}

void SaveQueueFile(const std::filesystem::path& path, const QueueTable& table) {
    // On POSIX systems 0600 gives the owner read and write access only.
    WriteFileAtomically(path, SerializeQueue(table), 0600);
}

void LoadQueueFile(const std::filesystem::path& path, QueueTable& table) {
    std::string bytes;
    try {
        // Read errors are rethrown as QueueFileError so that callers handle one type. A parse
        // failure throws before table.assign, so the table is only assigned once the whole file
        // has parsed.
        bytes = ReadWholeFile(path);
    } catch (const FileError& error) {
        throw QueueFileError(error.what());
    }
    table.assign(ParseQueue(bytes, path.string()));
}

} // namespace tarvik
