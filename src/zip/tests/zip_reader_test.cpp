/*
 * Checks ZipReader against archives built in memory by zip_craft and, in one test, against files
 * made by command-line tools. The tests follow the reader's two stages: faults in the archive's
 * structure must be refused by open(), while faults in a single entry must let the archive open
 * and show up when that entry is opened or read. Helpers supply repeatable text, read an entry
 * expecting success or failure, and work out offsets for patching bytes. The last test leaves
 * archives aside and checks inflate_stream_piece() and combine_crc32() on pieces cut from one
 * DEFLATE stream.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "zip/tests/zip_craft.h"
#include "zip/zip_writer.h"
#include "test_support/temp_dir.h"

namespace ombrix {
namespace {

using zip_craft::Entry;

// The line numbers run 0, 919, 838 and so on, and repeat after 1000 lines, so the text compresses
// well without being one repeated byte. The final resize() cuts the last line to give exactly
// `size` bytes, the same ones on each call.
std::string patterned_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i * 7919 % 1000) + " of the sample;\n";
  }
  text.resize(size);
  return text;
}

std::string read_all(const ZipReader& reader, std::size_t index) {
  auto content = reader.read_entry(index, std::uint64_t{1} << 30);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(content.ok()) << zip_error_kind_name(content.error().kind) << " "
                            << content.error().detail;
  return content.ok() ? content.value() : std::string();
}

ZipErrorKind read_error(const ZipReader& reader, std::size_t index, std::uint64_t limit = 1 << 30) {
  auto content = reader.read_entry(index, limit);
  EXPECT_FALSE(content.ok());
  // If the read succeeds against expectation, the result is a kind that no test of the reader asks
  // for, so the caller's comparison fails as well.
  return content.ok() ? ZipErrorKind::WriterFinished : content.error().kind;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a command or another read looks for them.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the central directory starts, from the end record of an archive
// without a comment.
std::size_t zip_format_offset(std::string_view archive) {
  // The end record is 22 bytes long without a comment and holds the directory offset at byte 16.
  // In a 107-byte archive it starts at 85 and the offset is read from 101 to 104.
  std::size_t at = archive.size() - 22 + 16;
  // Going through unsigned char keeps a byte such as 0xFF from turning negative and filling the
  // upper bits. The top byte is widened before the shift, as 0x80 or more shifted by 24 would not
  // fit an int.
  return static_cast<unsigned char>(archive[at]) | static_cast<unsigned char>(archive[at + 1]) << 8 |
         static_cast<unsigned char>(archive[at + 2]) << 16 |
         static_cast<std::size_t>(static_cast<unsigned char>(archive[at + 3])) << 24;
}

TEST(ZipReader, ReadsEveryMethodWithDescriptorsAndZip64) {
  const std::string content = patterned_text(300'000);
  struct Case {
    std::uint16_t method;
    bool data_descriptor;
    bool zip64;
  };
  // Each method appears once in its plain form; the rest combine the descriptor and ZIP64. {93,
  // true, true} is the case where the local header holds zero sizes and the descriptor has 8-byte
  // ones.
  const Case cases[] = {{0, false, false}, {8, false, false}, {12, false, false},
                        {93, false, false}, {95, false, false}, {8, true, false},
                        {93, true, true}, {0, false, true},  {12, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + (c.data_descriptor ? " descriptor" : "") +
                 (c.zip64 ? " zip64" : ""));
    Entry entry{.name = "word/document.xml", .content = content, .method = c.method};
    entry.data_descriptor = c.data_descriptor;
    entry.zip64 = c.zip64;
    // The entry under test comes second, so its local offset is not zero and a reader that ignored
    // the offset would return "first".
    std::string archive = zip_craft::build({Entry{.name = "a.txt", .content = "first"}, entry},
                                           {.zip64_end = c.zip64});
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.ok()) << reader.error().detail;
    ASSERT_EQ(reader->entry_count(), 2u);
    EXPECT_EQ(reader->entry(1).method, c.method);
    EXPECT_EQ(reader->entry(1).uncompressed_size, content.size());
    EXPECT_EQ(read_all(*reader, 0), "first");
    EXPECT_EQ(read_all(*reader, 1), content);
  }
}

TEST(ZipReader, KeepsRawNameBytesAndHeaderFields) {
  // The explicit length is needed because the name holds a NUL: 6 bytes before it, the NUL, and 5
  // after it make 12. Built from the literal alone, the string would end at "word/a".
  std::string nul_name("word/a\0b.xml", 12);
  std::string archive = zip_craft::build({
      Entry{.name = nul_name, .content = "x"},
      Entry{.name = "word\\document.xml", .content = "y", .flags = 1},
      Entry{.name = "link", .content = "target", .external_attributes = 0120777u << 16},
      Entry{.name = "\xff\xfe.bin", .content = ""},
      Entry{.name = "word/", .content = ""},
  });
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->entry_count(), 5u);
  EXPECT_EQ(reader->entry(0).name, nul_name);
  EXPECT_EQ(reader->entry(0).name.size(), 12u);
  EXPECT_EQ(reader->entry(1).name, "word\\document.xml");
  EXPECT_TRUE(reader->entry(1).encrypted());
  EXPECT_FALSE(reader->entry(0).encrypted());
  // 0120777 is 0xA1FF; masking with 0xF000 leaves the file type 0xA000, a symbolic link, without
  // the permission bits.
  EXPECT_EQ(reader->entry(2).unix_mode() & 0xF000u, 0xA000u);
  EXPECT_EQ(reader->entry(3).name, "\xff\xfe.bin");
  EXPECT_TRUE(reader->entry(4).is_folder());
  EXPECT_EQ(reader->entry(0).dos_date, 0x21);
  // The encrypted entry is listed like the others and its name can be read; only reading its
  // content is refused.
  EXPECT_EQ(read_error(*reader, 1), ZipErrorKind::Encrypted);
}

TEST(ZipReader, NeverYieldsMoreThanTheDeclaredSize) {
  const std::string content = patterned_text(100'000);
  for (std::uint16_t method : {0, 8, 12, 93, 95}) {
    SCOPED_TRACE("method " + std::to_string(method));
    // Declared shorter than the data: the excess is refused, not handed out.
    Entry shorter{.name = "a.xml", .content = content, .method = method};
    shorter.declared_uncompressed = 1000;
    // The CRC matches the first 1000 bytes, so a reader that simply stopped at the declared size
    // would find nothing wrong. The extra data itself has to be noticed.
    shorter.crc = zip_craft::crc_of(content.substr(0, 1000));
    if (method == 0) shorter.raw_data = content;
    // Declared longer than the data: the short stream is corrupt.
    Entry longer{.name = "b.xml", .content = content, .method = method};
    // One byte more than the data gives, the smallest possible shortfall: 100,001 declared against
    // 100,000 delivered.
    longer.declared_uncompressed = content.size() + 1;
    if (method == 0) longer.raw_data = content;
    // Size and stream are both right here, which leaves the checksum as the only thing that can
    // fail.
    Entry bad_crc{.name = "c.xml", .content = content, .method = method, .crc = 1234};
    std::string compressed = zip_craft::compress(method, content);
    Entry truncated{.name = "d.xml", .content = content, .method = method};
    // build() takes the compressed size from raw_data, so the headers agree with the halved data
    // and the archive opens. The fault appears only once the stream ends too soon; for method 0
    // that is 50,000 bytes where 100,000 are declared.
    truncated.raw_data = compressed.substr(0, compressed.size() / 2);

    std::string archive = zip_craft::build({shorter, longer, bad_crc, truncated});
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(read_error(*reader, 0), ZipErrorKind::ExceedsDeclaredSize);
    EXPECT_EQ(read_error(*reader, 1), ZipErrorKind::CorruptData);
    EXPECT_EQ(read_error(*reader, 2), ZipErrorKind::CorruptData);
    EXPECT_EQ(read_error(*reader, 3), ZipErrorKind::CorruptData);
  }
}

TEST(ZipReader, BoundedReadStopsABombEarly) {
  // 64 MiB of zeros compress to a few kilobytes in every method.
  const std::string zeros(std::size_t{64} << 20, '\0');
  for (std::uint16_t method : {8, 12, 93, 95}) {
    SCOPED_TRACE("method " + std::to_string(method));
    std::string archive = zip_craft::build({Entry{.name = "bomb.xml", .content = zeros, .method = method}});
    // Guards the premise of the test: 64 MiB of content must really have shrunk to less than 1 MiB
    // of archive.
    ASSERT_LT(archive.size(), std::size_t{1} << 20);
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(read_error(*reader, 0, 1 << 20), ZipErrorKind::LimitExceeded);
    // The limit is inclusive: one equal to the content's size lets the entry through.
    auto exact = reader->read_entry(0, zeros.size());
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), zeros.size());
  }
  // A declared 4 GiB with a handful of bytes behind it is not allocated.
  Entry liar{.name = "liar.xml", .content = "tiny", .method = 8};
  // Just below 0xFFFFFFFF, which would point to a ZIP64 field, so it is taken as an ordinary size.
  // It also exceeds the 1 GiB limit of read_error(), yet CorruptData is expected: the limit
  // applies to bytes that come out, and here the stream ends after four.
  liar.declared_uncompressed = 0xFFFFFFF0u;
  std::string liar_archive = zip_craft::build({liar});
  auto reader = ZipReader::open(liar_archive);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(read_error(*reader, 0), ZipErrorKind::CorruptData);
}

// The check every reader of an outside package makes on opening it: on the
// declared sizes, before a byte is inflated, past a floor below which no
// entry is refused however well it compresses.
TEST(ZipReader, FindsTheFirstEntryThatDeclaresABombsInflation) {
  const std::string zeros(std::size_t{2} << 20, '\0');
  Entry stored_liar{.name = "stored.bin", .content = "tiny", .method = 0};
  // 4,294,967,280 bytes declared for 4 stored ones, a ratio of over a thousand million. DEFLATE
  // cannot get much beyond 1032 to 1, so with a bound of 2000 zeros.xml passes and this entry is
  // the first one found.
  stored_liar.declared_uncompressed = 0xFFFFFFF0u;
  const std::string archive = zip_craft::build({
      Entry{.name = "small.xml", .content = std::string(64 << 10, 'a'), .method = 8},
      Entry{.name = "text.xml", .content = patterned_text(3 << 20), .method = 8},
      Entry{.name = "zeros.xml", .content = zeros, .method = 8},
      stored_liar,
  });
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.ok());
  // The search goes in directory order, so `first` names the earliest entry over the bounds. With
  // no floor, 64 KiB of one letter is enough for small.xml. The last floor, 4,294,967,296, lies 16
  // bytes above the largest declared size, so nothing is reported.
  const struct {
    ZipInflationBounds bounds;
    const char* first;  // nullptr: none
  } cases[] = {
      {{}, "zeros.xml"},
      {{.max_ratio = 100, .floor_bytes = 0}, "small.xml"},
      {{.max_ratio = 2000, .floor_bytes = 1 << 20}, "stored.bin"},
      {{.max_ratio = 2000, .floor_bytes = std::uint64_t{1} << 32}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bounds.max_ratio) + " over " + std::to_string(c.bounds.floor_bytes));
    const ZipEntryInfo* found = reader->first_overinflating_entry(c.bounds);
    if (c.first == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // ASSERT rather than EXPECT, as the next line dereferences the pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name, c.first);
    }
  }
  // What real producers write is never taken for a bomb.
  EXPECT_FALSE(zip_entry_overinflates(reader->entry(1)));
}

TEST(ZipReader, StreamingReadsInSmallSlices) {
  const std::string content = patterned_text(50'000);
  for (std::uint16_t method : {0, 8, 12, 93, 95}) {
    auto archive = zip_craft::build({Entry{.name = "s", .content = content, .method = method}});
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.ok());
    auto stream = reader->open_entry(0);
    ASSERT_TRUE(stream.ok());
    std::string got;
    // Seven bytes is less than one line of the text, so the decoders have to keep their state
    // across thousands of calls. 50,000 is no multiple of 7, which makes at least one read come
    // back short.
    char buffer[7];
    for (;;) {
      auto n = stream->read(buffer);
      ASSERT_TRUE(n.ok()) << "method " << method << ": " << n.error().detail;
      // A successful read of zero bytes is the end of the entry; a short read is not.
      if (*n == 0) break;
      got.append(buffer, *n);
    }
    EXPECT_EQ(got, content) << "method " << method;
  }
}

TEST(ZipReader, RefusesMalformedArchives) {
  std::string good = zip_craft::build({Entry{.name = "a", .content = "hello"}});
  // Start of the end record. "hello" deflates to 7 bytes, so `good` is a local record of 30 + 1 +
  // 7 = 38 bytes, a directory of 46 + 1 = 47 and the 22-byte end record: 107 in all, with `eocd`
  // at 85.
  auto eocd = good.size() - 22;
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string copy = good;
    // Replaces as many bytes as it is given, so the length and the other offsets stay valid and
    // the patched field is the only fault.
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  Entry oversized{.name = "a", .content = "hello"};
  oversized.declared_compressed = 5000;
  // Both directory entries lead to the first local record, as in a bomb
  // whose thousands of entries all inflate the same few bytes.
  std::string pair = zip_craft::build({Entry{.name = "a", .content = "hello"},
                                       Entry{.name = "a", .content = "hello"}});
  std::size_t directory = zip_format_offset(pair);
  std::string twice_pointed = pair;
  // Skips the first directory entry (46 bytes and a one-letter name) and goes to byte 42 of the
  // second, its local offset. Zero leads to the first record, and since both names are "a",
  // comparing names cannot reveal it.
  twice_pointed.replace(directory + 46 + 1 + 42, 4, std::string(4, '\0'));
  // The first entry claims one byte of the second's local header.
  std::string overlapping_data = pair;
  // Byte 20 of a directory entry is the low byte of the compressed size. It goes from 7 to 8, so
  // the data, starting at 31, ends at 39 while the next record starts at 38.
  overlapping_data[directory + 20] = static_cast<char>(overlapping_data[directory + 20] + 1);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // Patches at `eocd` hit the disk number (+4), the two counts (+8), the directory size (+12) and
  // its offset (+16). Literals holding NULs get an explicit length where the zeros matter;
  // elsewhere the view ends at the first NUL, and the bytes left alone are zero already. Byte 30
  // is the first one of the local name.
  const Case cases[] = {
      {"empty", ""},
      {"signature only", "PK\x05\x06"},
      {"five bytes", "PK\x03\x04x"},
      {"no end record", good.substr(0, eocd)},
      {"directory offset past the end", patched(eocd + 16, "\xff\xff\x00\x00")},
      {"directory size past the end", patched(eocd + 12, "\xff\x00\x00\x00")},
      {"count larger than the directory", patched(eocd + 8, std::string("\x09\x00\x09\x00", 4))},
      {"spanned archive", patched(eocd + 4, std::string("\x01\x00", 2))},
      {"directory signature broken", patched(good.size() - 22 - 47, "XXXX")},
      {"local name differs from the directory", patched(30, "z")},
      {"compressed sizes exceed the archive", zip_craft::build({oversized})},
      {"two entries share one local record", twice_pointed},
      {"an entry's data overlaps the next record", overlapping_data},
  };
  for (const Case& c : cases) {
    auto reader = ZipReader::open(c.bytes);
    ASSERT_FALSE(reader.ok()) << c.label;
    EXPECT_EQ(reader.error().kind, ZipErrorKind::MalformedArchive) << c.label;
  }
}

TEST(ZipReader, RefusesEntriesThatCannotBeOpened) {
  // Method 14 is one that zip_craft cannot compress with, hence the raw_data. Flag 0x40 is set
  // without bit 0, so Encrypted must follow from that bit alone.
  std::string archive = zip_craft::build({Entry{.name = "a", .content = "hello"},
                                          Entry{.name = "b", .content = "x", .method = 14, .raw_data = "x"},
                                          Entry{.name = "c", .content = "x", .flags = 0x40}});
  // Local header signature of the first entry broken.
  std::string broken = archive;
  broken[0] = 'X';
  auto reader = ZipReader::open(broken);
  // open() accepts the broken signature: the local header is checked when its entry is opened, so
  // the other two entries can still be tested.
  ASSERT_TRUE(reader.ok());
  auto first = reader->open_entry(0);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, ZipErrorKind::MalformedEntry);
  auto method = reader->open_entry(1);
  ASSERT_FALSE(method.ok());
  EXPECT_EQ(method.error().kind, ZipErrorKind::UnsupportedMethod);
  auto strong = reader->open_entry(2);
  ASSERT_FALSE(strong.ok());
  EXPECT_EQ(strong.error().kind, ZipErrorKind::Encrypted);

  // Data reaching into the central directory.
  Entry overlong{.name = "a", .content = "hello"};
  // Data from 31 to 51 runs past the directory's start at 38 but stays inside the 107 bytes.
  // open() lets this pass, unlike the 5000 in the test above, and open_entry() refuses it.
  overlong.declared_compressed = 20;
  std::string overlong_archive = zip_craft::build({overlong});
  auto over = ZipReader::open(overlong_archive);
  ASSERT_TRUE(over.ok());
  auto opened = over->open_entry(0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, ZipErrorKind::MalformedEntry);
}

TEST(ZipReader, FindsTheEndRecordBehindAComment) {
  // 65,535 is the longest comment the 16-bit length field can state. The end record then starts
  // 65,557 bytes before the end of the archive, the farthest back a reader has to search.
  std::string archive =
      zip_craft::build({Entry{.name = "a", .content = "hello"}}, {.comment = std::string(65535, 'c')});
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(read_all(*reader, 0), "hello");
}

TEST(ZipReader, ReadsArchivesOfOtherWriters) {
  test_support::TempDir dir;
  const std::string content = patterned_text(20'000);
  write_file(dir.path() / "in.txt", content);
  // Info-ZIP streaming from standard input writes a data descriptor;
  // Python writes bzip2 members.
  std::string command = "cd " + dir.path().string() +
                        " && zip -q streamed.zip - < in.txt && zip -q -Z bzip2 bz.zip in.txt && "
                        "/usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('py.zip','w',"
                        "zipfile.ZIP_BZIP2); z.write('in.txt'); z.writestr('deflated.txt', "
                        "open('in.txt').read(), zipfile.ZIP_DEFLATED); z.close()\"";
  // The commands are joined by &&, so a missing tool or a failed step gives a nonzero status and
  // ends the test before any archive is read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"streamed.zip", "bz.zip", "py.zip"}) {
    SCOPED_TRACE(name);
    std::string bytes = read_file(dir.path() / name);
    auto reader = ZipReader::open(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().detail;
    ASSERT_GE(reader->entry_count(), 1u);
    // py.zip has two members, one bzip2 and one DEFLATE, made from the same text, so one
    // comparison serves for all entries whatever their names.
    for (std::size_t i = 0; i < reader->entry_count(); ++i) EXPECT_EQ(read_all(*reader, i), content);
  }
}

// Pieces of one raw DEFLATE stream, each ended by `flush` (the last by
// Z_FINISH).
std::vector<std::string> deflated_pieces(const std::vector<std::string>& texts, int flush) {
  // One stream runs through all the texts, so what a piece may refer back to depends on `flush`:
  // Z_FULL_FLUSH forgets the earlier text, Z_SYNC_FLUSH ends on a byte boundary but keeps it.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool last = i + 1 == texts.size();
    std::string piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texts[i].data()));
    stream.avail_in = static_cast<uInt>(texts[i].size());
    int code = Z_OK;
    do {
      char buffer[4096];
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      code = deflate(&stream, last ? Z_FINISH : flush);
      // avail_out is what was left unused, so only the filled part of the buffer is added. A
      // completely filled buffer may mean that more output is waiting, hence another round; the
      // last piece also goes on until Z_STREAM_END.
      piece.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && code != Z_STREAM_END));
    out.push_back(std::move(piece));
  }
  deflateEnd(&stream);
  return out;
}

TEST(StreamPieces, APieceInflatesOnItsOwnOnlyWhenItEndsCleanAndRefersToNothingBefore) {
  const std::string row = "<row r=\"1\"><c r=\"A1\"><v>12345</v></c></row>";
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += row;
  // The same 8,600 bytes (200 rows of 43) stand twice in a row, so the third piece can be coded
  // almost wholly as references to the second unless the flush prevents it.
  const std::vector<std::string> texts{"<head>", repeated, repeated, "</tail>"};
  const auto independent = deflated_pieces(texts, Z_FULL_FLUSH);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only the final piece holds the end of the stream, so the second argument is true for it
    // alone.
    auto inflated = inflate_stream_piece(independent[i], i + 1 == texts.size(), 1 << 20);
    ASSERT_TRUE(inflated.ok()) << i << ": " << inflated.error().detail;
    EXPECT_EQ(inflated->text, texts[i]);
    EXPECT_EQ(inflated->crc32, crc32(0, reinterpret_cast<const Bytef*>(texts[i].data()), static_cast<uInt>(texts[i].size())));
  }
  // The third argument is the length of the second text, which is needed to move the first
  // checksum past it.
  EXPECT_EQ(combine_crc32(crc32(0, reinterpret_cast<const Bytef*>("ab"), 2), crc32(0, reinterpret_cast<const Bytef*>("cd"), 2), 2),
            crc32(0, reinterpret_cast<const Bytef*>("abcd"), 4));

  const auto referring = deflated_pieces(texts, Z_SYNC_FLUSH);
  struct Case {
    std::string name;
    std::string piece;
    bool last;
    ZipErrorKind kind;
  };
  const Case refused[] = {
      {"refers back to the piece before", referring[2], false, ZipErrorKind::CorruptData},
      {"cut short inside a block", independent[1].substr(0, independent[1].size() / 2), false, ZipErrorKind::CorruptData},
      {"a stream's end taken for a piece", independent[3], false, ZipErrorKind::CorruptData},
      {"an open piece taken for the stream's end", independent[1], true, ZipErrorKind::CorruptData},
      {"bytes after the stream's end", independent[3] + "x", true, ZipErrorKind::CorruptData},
      {"more text than allowed", independent[1], false, ZipErrorKind::LimitExceeded},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The limit case allows 100 bytes for a piece that inflates to 8,600; the others get 1 MiB, so
    // the limit cannot be what refuses them.
    auto inflated = inflate_stream_piece(c.piece, c.last, c.kind == ZipErrorKind::LimitExceeded ? 100 : 1 << 20);
    ASSERT_FALSE(inflated.ok());
    EXPECT_EQ(inflated.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace ombrix
