#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/ from the
test fixtures (the NZB files of tests/nzb/data) and from small posts made here. Run it again after
changing a target's input layout; the fuzzer grows its own corpus from these in a work folder."""
import binascii
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def yenc_encode(data, line=128):
    out = bytearray()
    col = 0
    for i, b in enumerate(data):
        c = (b + 42) & 0xFF
        if c in (0, 10, 13, 61) or (col == 0 and c in (9, 32, 46)) or (col == line - 1 and c in (9, 32)):
            out += b"=" + bytes([(c + 64) & 0xFF])
            col += 2
        else:
            out.append(c)
            col += 1
        if col >= line and i + 1 < len(data):
            out += b"\r\n"
            col = 0
    return bytes(out)


def yenc_parts(name, data, part_size):
    parts = []
    total = (len(data) + part_size - 1) // part_size
    crc = zlib.crc32(data) & 0xFFFFFFFF
    for n in range(total):
        chunk = data[n * part_size:(n + 1) * part_size]
        begin, end = n * part_size + 1, n * part_size + len(chunk)
        pcrc = zlib.crc32(chunk) & 0xFFFFFFFF
        if total == 1:
            head = f"=ybegin line=128 size={len(data)} name={name}\r\n"
            tail = f"\r\n=yend size={len(data)} crc32={crc:08x}\r\n"
        else:
            head = (f"=ybegin part={n + 1} total={total} line=128 size={len(data)} name={name}\r\n"
                    f"=ypart begin={begin} end={end}\r\n")
            tail = f"\r\n=yend size={len(chunk)} part={n + 1} pcrc32={pcrc:08x}"
            tail += f" crc32={crc:08x}\r\n" if n + 1 == total else "\r\n"
        parts.append(b"some text before\r\n" + head.encode() + yenc_encode(chunk) + tail.encode())
    return parts


def uu_part(name, data):
    lines = [f"begin 644 {name}\n".encode()]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]))
    lines.append(b"`\nend\n")
    return b"".join(lines)


def join_input(parts):
    """The join_decode layout: part count byte, u16 length of every part but the last, the parts."""
    head = bytes([len(parts) - 1])
    for p in parts[:-1]:
        head += struct.pack("<H", len(p))
    return head + b"".join(parts)


def rar5_vint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def rar5_block(fields, extra=b"", data=None, htype=2, flags=0):
    """A RAR 5 block: CRC-32 of the size and header, the size of the header, then the header."""
    head = rar5_vint(htype) + rar5_vint(flags | (1 if extra else 0) | (2 if data is not None else 0))
    if extra:
        head += rar5_vint(len(extra))
    if data is not None:
        head += rar5_vint(len(data))
    head += fields + extra
    sized = rar5_vint(len(head)) + head
    return struct.pack("<I", zlib.crc32(sized)) + sized + (data or b"")


def rar5_file(name, data, encrypted=False):
    fields = rar5_vint(4) + rar5_vint(len(data)) + rar5_vint(0o100644) + struct.pack("<I", zlib.crc32(data))
    fields += rar5_vint(0) + rar5_vint(1) + rar5_vint(len(name)) + name
    extra = b""
    if encrypted:
        record = rar5_vint(1) + rar5_vint(0) + rar5_vint(0) + bytes([15]) + b"\x11" * 16 + b"\x22" * 16
        extra = rar5_vint(len(record)) + record
    return rar5_block(fields, extra, data)


def rar5_seeds():
    # The header reader's input: a choice byte (1: the signature is put in front), then the volume.
    main_header = rar5_block(rar5_vint(0), htype=1)
    end = rar5_block(rar5_vint(0), htype=5)
    put("fuzz_rar5_headers", "plain", b"\x01" + main_header + rar5_file(b"a.txt", b"alpha") + end)
    put("fuzz_rar5_headers", "encrypted-member",
        b"\x01" + main_header + rar5_file(b"a.txt", b"alpha") + rar5_file(b"b.txt", b"beta", True) + end)
    crypt = rar5_block(rar5_vint(0) + rar5_vint(0) + bytes([15]) + b"\x5a" * 16, htype=4)
    put("fuzz_rar5_headers", "encrypted-headers", b"\x01" + crypt + b"\x00" * 48)


def main():
    data = bytes((i * 7 + 3) & 0xFF for i in range(700))
    put("fuzz_join_decode", "single-yenc", join_input(yenc_parts("one.bin", data, 1000)))
    put("fuzz_join_decode", "three-yenc", join_input(yenc_parts("three.bin", data, 250)))
    put("fuzz_join_decode", "uu", join_input([uu_part("pic.jpg", data[:200])]))
    put("fuzz_join_decode", "text", join_input([b"just some text\r\nno code here\r\n"]))

    nzb_dir = os.path.join(ROOT, "tests", "nzb", "data")
    for name in sorted(os.listdir(nzb_dir)):
        with open(os.path.join(nzb_dir, name), "rb") as f:
            text = f.read()
        put("fuzz_nzb", name, text)
        put("fuzz_index_nzb", name, text)

    # Fields: count byte, then per field flags, start, end, size; the escaped delimiter; the stream.
    put("fuzz_data_packet", "lines", bytes([1, 2, 4]) + b"%0D%0A" + bytes([0]) + b"one\r\ntwo\r\nthree")
    put("fuzz_data_packet", "sized", bytes([2, 4, 4, 6, 1]) + b"\x00" + bytes([3]) + b"%4" + b"abcdABCD\x00efgh")
    put("fuzz_data_packet", "start-end",
        bytes([0, 3, 1]) + b"<" + bytes([1]) + b">" + bytes([0]) + b"xx<a>yy<bb>")

    def search_record(sid, subject, group):
        return (struct.pack("<6i", 1, 0, sid, 10, 10, 1234567) + subject.encode() + b"\0" +
                b"poster@example\0" + b"2024-01-01 10:00:00\0" + group.encode() + b"\0\0\0")
    header = b"TRVK" + struct.pack("<ii", 1, 2) + b"\0\0"
    put("fuzz_search_answer", "two-records",
        header + search_record(7, "holiday.part01.rar", "alt.binaries.test") +
        search_record(8, "holiday.part02.rar", "alt.binaries.test"))
    put("fuzz_search_answer", "empty", header)

    def segment(n, size, mid):
        return struct.pack("<5i", 0, 0, 0, n, size) + mid.encode() + b"\0"
    seg_header = struct.pack("<iii", 1, 42, 2) + b"f" * 33
    put("fuzz_segment_list", "two", seg_header + segment(1, 500000, "part1@example") + segment(2, 2000, "p2@x"))

    put("fuzz_nntp", "unstuff", b"\x01\x03\x05\x01\x07" + b"line one\r\n..dotted\r\n.\r\nnext\r\n")
    put("fuzz_nntp", "conversation",
        b"\x00\x00" + b"200 welcome\r\n200 reader\r\n211 3 1 3 alt.binaries.test\r\n"
        b"222 body follows\r\n=ybegin line=128 size=3 name=a\r\n..abc\r\n.\r\n100 help\r\n.\r\n"
        b"430 no such article\r\n111 20240101000000\r\n205 bye\r\n")
    put("fuzz_nntp", "login",
        b"\x00\x01" + b"200 welcome\r\n480 login\r\n381 password\r\n281 ok\r\n200 reader\r\n"
        b"480 again\r\n502 denied\r\n")

    put("fuzz_settings", "servers",
        "[TarvikSettings]\r\nUsername=bXlzZWNyZXQ=\r\nDownloadDirectory=/tmp/dl/\r\nWindowTop=12\r\n"
        "[NewsgroupServer1]\r\nHostname=news.example.com\r\nAuth=1\r\nConnect=4\r\nPort=563\r\nSSL=1\r\n")
    put("fuzz_settings", "comments", "; kept\n[tarviksettings]\nregisternzb=yes\npanelheight=x\n\n[Other]\nA=B\n")

    def queue_file(rows):
        # Types: 1 Int32, 2 Int64, 3 Text, 4 Blob.
        fields = [(3, 64, "SubjectID"), (2, 0, "AvailableSegments"), (2, 0, "TotalSegments"), (2, 0, "FileSize"),
                  (3, 256, "Subject"), (1, 0, "Progress"), (3, 64, "Status"), (3, 256, "Filename"),
                  (3, 256, "ImportFile"), (3, 256, "NewsGroups"), (4, 0, "Segments"), (3, 64, "Server")]
        out = b"TRVKQUE" + struct.pack("<II", 1, len(fields))
        for t, size, name in fields:
            out += struct.pack("<BIH", t, size, len(name)) + name.encode()
        out += struct.pack("<Q", len(rows))
        for row in rows:
            for (t, _, _), value in zip(fields, row):
                if t == 1:
                    out += struct.pack("<i", value)
                elif t == 2:
                    out += struct.pack("<q", value)
                else:
                    out += struct.pack("<I", len(value)) + value.encode()
        return out
    put("fuzz_queue_file", "two-rows", queue_file([
        ("17", 3, 3, 2000, "file one", 0, "Enqueued", "", "", "alt.binaries.test", "\r\n", ""),
        ("nzb1", 2, 2, 1000, "file two", 5000, "Downloading", "two.bin", "/tmp/x.nzb", "alt.test",
         "1\t500\t<a@b>\r\n2\t500\t<c@d>\r\n", "news.example.com"),
    ]))
    put("fuzz_queue_file", "empty", queue_file([]))

    put("fuzz_index_request", "basic", b"\x01Basic dXNlcjpwYXNzd29yZA==")
    put("fuzz_index_request", "words", b"\x00holiday.part01 rar  video")

    # Query strings of /api; the key is the one the target gives its account.
    key = "0123456789abcdef0123456789abcdef"
    put("fuzz_newznab_request", "caps", "t=caps&o=json")
    put("fuzz_newznab_request", "search", "t=search&q=fuzz+release&cat=8000,2000&maxage=30000&offset=0"
        "&limit=10&group=alt.binaries.test&apikey=" + key)
    put("fuzz_newznab_request", "search-json", "t=search&o=json&q=%22fuzz%22+-x+NEAR(a)&apikey=" + key)
    put("fuzz_newznab_request", "get", "t=get&id=1&apikey=" + key)
    put("fuzz_newznab_request", "wrong-key", "t=get&id=1&apikey=0123456789abcdef0123456789abcdee")

    # Answers of a newznab indexer as the client reads them: a list, caps, errors.
    nn = 'xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/"'
    put("fuzz_newznab_answer", "releases",
        '<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0" ' + nn + '><channel>'
        '<newznab:response offset="0" total="2"/><newznab:apilimits apiCurrent="3" apiMax="50" grabMax="5"/>'
        '<item><title>Fuzz &amp; Co [01/02] &quot;a.rar&quot;</title><guid isPermaLink="false">7</guid>'
        '<link>http://h/api?t=get&amp;id=7</link><pubDate>Sun, 11 Oct 2015 17:34:17 +0200</pubDate>'
        '<enclosure url="http://h/api?t=get&amp;id=7" length="1000" type="application/x-nzb"/>'
        '<newznab:attr name="size" value="1000"/><newznab:attr name="group" value="alt.binaries.test"/>'
        '<newznab:attr name="completion" value="99.5"/><newznab:attr name="poster" value="p@q"/></item>'
        '<item><title><![CDATA[Second]]></title><link>http://h/2.nzb</link>'
        '<pubDate>1 Jan 70 00:00 EST</pubDate></item></channel></rss>')
    put("fuzz_newznab_answer", "empty", '<rss version="2.0" ' + nn + '><channel>'
        '<newznab:response offset="0" total="7800"/></channel></rss>')
    put("fuzz_newznab_answer", "caps", '<caps><limits max="100" default="50"/><searching>'
        '<search available="yes" supportedParams="q,group"/></searching><categories>'
        '<category id="8000" name="Other"><subcat id="8010" name="Misc"/></category></categories></caps>')
    put("fuzz_newznab_answer", "error", b'\xef\xbb\xbf<?xml version="1.0"?>\n'
        b'<error code="100" description="Incorrect user credentials"/>')

    rar5_seeds()


if __name__ == "__main__":
    main()
