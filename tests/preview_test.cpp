/*
 * Builds small archives, documents, pictures and fonts on the spot, then checks what the program
 * lists, extracts or draws from them. The first half calls the listing and text functions
 * directly. The second half goes through commands: a test writes a file under the library, adds a
 * catalogue row that points to it, calls the command by name and compares the JSON or the cached
 * picture. The row and the file are independent, which lets tests cover lost files and cached
 * pictures without a usable source. Fixture helpers use fatal assertions, which leave only the
 * helper, not the test that called it.
 */
#include "preview.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>

#include "image.hpp"
#include "image_fixtures.hpp"
#include "platform/os.hpp"
#include "raw_font_samples.hpp"
#include "sample_files.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace corvel::test {
namespace {

// ---------------------------------------------------------------- fixture writers

struct ZipItem {
  // A name that ends in "/" makes a folder entry, and its data is then ignored. The name must not
  // be empty, since its last character is read.
  std::string name;
  std::string data;
  int32_t method = ZIP_CM_DEFLATE;
  bool encrypted = false;
};

// Writes a fresh archive, replacing what was at the path. libzip only notes the entries while they
// are added and reads their bytes when the archive is closed, so the items must stay alive and
// unchanged until the end of this function.
void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& item : items) {
    // The last argument 0 tells libzip not to free the buffer, because the item's string owns it.
    zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
    const zip_int64_t idx = item.name.back() == '/' ? zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8)
                                                    : zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // A folder entry takes no source, so the unused one is released here. For a file, a successful
    // zip_file_add takes over ownership, and freeing it here would release it twice.
    if (item.name.back() == '/') zip_source_free(src);
    ASSERT_GE(idx, 0) << zip_strerror(za);
    if (item.name.back() != '/') zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), item.method, 0);
    if (item.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0);
    }
  }
  // This call does the real writing, so compression and encryption errors show up here and not in
  // the loop.
  ASSERT_EQ(zip_close(za), 0);
}

// Rewrites a field of one entry's local header (and, with `central_offset`, of its central record).
void patch_zip_entry(const fs::path& path, const std::string& name, size_t local_offset, int central_offset,
                     const std::string& bytes) {
  std::string zip = read_file(path);
  // Looks for a record by its signature and then by its entry name. The three offsets count from
  // the signature: where the name's length is, where the name starts, and which field to
  // overwrite.
  const auto patch_at = [&](const char* sig, size_t name_len_at, size_t name_at, size_t field_at) {
    for (size_t pos = zip.find(sig); pos != std::string::npos; pos = zip.find(sig, pos + 1)) {
      // The length is two bytes, low byte first. The casts keep bytes of 0x80 and above from
      // turning negative.
      const size_t len = static_cast<unsigned char>(zip[pos + name_len_at]) |
                         (static_cast<unsigned char>(zip[pos + name_len_at + 1]) << 8);
      if (zip.compare(pos + name_at, len, name) == 0 && len == name.size()) {
        // Writes as many bytes as it removes, so later records keep the positions that the central
        // directory gives for them.
        zip.replace(pos + field_at, bytes.size(), bytes);
        return;
      }
    }
    // FAIL returns from the lambda only; the test is marked as failed, and the outer function goes
    // on to write the file.
    FAIL() << "entry not found: " << name;
  };
  patch_at("PK\x03\x04", 26, 30, local_offset);
  // A negative central_offset leaves the central record untouched, which gives an archive whose
  // two descriptions of an entry disagree.
  if (central_offset >= 0) patch_at("PK\x01\x02", 28, 46, static_cast<size_t>(central_offset));
  write_file(path, zip);
}

// One member for both the libarchive writer and the hand-built RAR writer. Folders are given
// without data and, unlike ZipItem, are marked by the flag and not by a slash in the name.
struct TarItem {
  std::string name;
  std::string data;
  bool dir = false;
};

// Writes with libarchive: format "ustar", "pax", "7zip" or "raw", optionally gzip-compressed.
void write_archive(const fs::path& path, const std::string& format, bool gzip, const std::vector<TarItem>& items) {
  fs::create_directories(path.parent_path());
  // libarchive writes a 7z's or a pax header's names from the locale's charset.
  const platform::Utf8ThreadLocale utf8;
  ASSERT_TRUE(utf8.active());
  archive* a = archive_write_new();
  if (format == "ustar") archive_write_set_format_ustar(a);
  if (format == "pax") archive_write_set_format_pax(a);
  if (format == "7zip") archive_write_set_format_7zip(a);
  if (format == "raw") archive_write_set_format_raw(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, item.dir ? 0755 : 0644);
    // The size has to be known before the header is written, because ustar stores it there, ahead
    // of the data.
    archive_entry_set_size(e, item.dir ? 0 : static_cast<la_int64_t>(item.data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!item.dir && !item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip filter; the file is complete only
  // after this succeeds.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// CRC-32 computed bit by bit, without a table. The register starts with all bits set and is
// inverted at the end, so an empty string gives 0.
uint32_t crc32_of(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    // The subtraction makes a mask from the lowest bit: all ones when it is 1, zero when it is 0.
    // The constant is thus mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the lowest bytes of v, low byte first, whatever the machine's own order: put_le(out,
// 0x1234, 2) adds 0x34 and then 0x12. Higher bytes that do not fit are dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RAR 4 block: CRC-16 (low half of CRC-32 over the rest), type, flags, size, then the body.
std::string rar_block(uint8_t type, uint16_t flags, const std::string& body) {
  std::string rest;
  rest.push_back(static_cast<char>(type));
  put_le(rest, flags, 2);
  // The 7 counts the header itself: 2 bytes of CRC, 1 of type, 2 of flags and 2 of size. A block
  // without a body therefore records 7.
  put_le(rest, 7 + body.size(), 2);
  rest += body;
  std::string block;
  // The CRC comes first in the block but covers what follows it, so the rest has to be complete
  // before this line.
  put_le(block, crc32_of(rest) & 0xFFFF, 2);
  return block + rest;
}

// A RAR 4 name field: a name that is not ASCII follows a placeholder and a NUL as UTF-16, each
// character spelled out whole (every two-bit code 2), and sets the Unicode flag.
std::string rar4_name(const std::string& name, bool& unicode) {
  // The flag goes back to the caller, who must put it in the block's flags; without it a reader
  // would take the encoded field for plain bytes.
  unicode = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!unicode) return name;
  std::vector<char32_t> cps;
  for (size_t i = 0; i < name.size();) {
    const Utf8Char c = read_utf8(name, i);
    cps.push_back(c.cp);
    // Advances by the bytes read, not by one, so a three-byte character gives one entry in cps.
    i += c.len;
  }
  std::string field = "_";
  field += '\0';
  field += '\0';  // high byte, unused by code 2
  for (size_t i = 0; i < cps.size(); i += 4) {
    // 0xAA is 10 10 10 10 in binary, so one byte holds code 2 for four characters. A last group of
    // fewer than four still gets the full byte.
    field += static_cast<char>(0xAA);
    // Two bytes per character, so names have to stay within U+FFFF. "说明" takes 8 bytes in all: the
    // placeholder, the two NULs, one code byte and 2 x 2 bytes of text.
    for (size_t k = i; k < std::min(i + 4, cps.size()); ++k) put_le(field, cps[k], 2);
  }
  return field;
}

// A RAR 4 archive of stored members (method 0x30), as the rar program writes them.
void write_rar4(const fs::path& path, const std::vector<TarItem>& items) {
  // The length is given because the signature ends in a NUL, which a plain C string would lose.
  std::string out("Rar!\x1a\x07\x00", 7);
  out += rar_block(0x73, 0, std::string(6, '\0'));
  for (const auto& item : items) {
    std::string body;
    put_le(body, item.data.size(), 4);     // packed size
    put_le(body, item.data.size(), 4);     // unpacked size
    body.push_back(3);                     // host: Unix
    put_le(body, crc32_of(item.data), 4);  // file CRC
    put_le(body, 0x5A210000, 4);           // DOS time (2025)
    body.push_back(29);                    // version needed
    body.push_back(0x30);                  // stored
    bool unicode = false;
    const std::string name = rar4_name(item.name, unicode);
    // The length of the encoded field, not of item.name; the two differ as soon as the name is not
    // ASCII.
    put_le(body, name.size(), 2);
    put_le(body, item.dir ? 040755 : 0100644, 4);
    body += name;
    const uint16_t flags = 0x8000 | (item.dir ? 0x00E0 : 0) | (unicode ? 0x0200 : 0);
    // The data follows its block but is not part of it: neither the block's size nor its CRC
    // covers it, and a reader finds the next block through the packed size.
    out += rar_block(0x74, flags, body) + item.data;
  }
  out += rar_block(0x7B, 0x4000, "");
  write_file(path, out);
}

std::vector<std::string> listing_names(const ArchiveListing& l) {
  std::vector<std::string> out;
  // Puts name, kind and size in one string, such as "docs/a.txt|f|1000", so a single vector
  // comparison checks all three and the order as well.
  for (const auto& e : l.entries) out.push_back(e.name + (e.is_dir ? "|d|" : "|f|") + std::to_string(e.size));
  return out;
}

// The body is pasted in as it is, so callers pass finished markup with its special characters
// already escaped.
std::string docx_xml(const std::string& body) {
  return "<?xml version=\"1.0\"?><w:document><w:body>" + body + "</w:body></w:document>";
}

// ---------------------------------------------------------------- archive listings

TEST(ArchiveListing, ZipKeepsThreeHundredAndCountsAll) {
  TempDir tmp;
  // The two counts sit on either side of the limit: 300 entries fit exactly and are not truncated,
  // while 301 still list 300 but report a total of 301.
  for (const size_t count : {300u, 301u}) {
    std::vector<ZipItem> items;
    for (size_t i = 0; i < count; ++i) items.push_back({"f" + std::to_string(i) + ".txt", "x"});
    const auto path = tmp / ("n" + std::to_string(count) + ".zip");
    write_zip(path, items);
    auto l = list_archive(path, "zip");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entries.size(), 300u);
    EXPECT_EQ(l->total, count);
    EXPECT_EQ(l->truncated, count > 300);
    const json j = archive_listing_json(*l);
    EXPECT_EQ(j["limit"], 300);
    // Comparing the dumped text also catches added or renamed fields, which a check of single
    // values would miss.
    EXPECT_EQ(j["entries"][0].dump(), R"({"is_dir":false,"name":"f0.txt","size":1})");
  }
}

// Each unreadable entry fails for a different reason: an unsupported method, a damaged local
// header or a password. Such entries are left out of both the list and the total, and the rest of
// the archive is still listed.
TEST(ArchiveListing, ZipSkipsEntriesThatCannotBeOpened) {
  TempDir tmp;
  const auto path = tmp / "mixed.zip";
  std::vector<ZipItem> items = {{"docs/", ""},
                                {"docs/a.txt", std::string(1000, 'a')},
                                {"stored.bin", "12345", ZIP_CM_STORE},
                                {"odd.bin", "xyz", ZIP_CM_STORE},
                                {"broken.bin", "local header damaged", ZIP_CM_STORE},
                                {"名字.txt", "中文"}};
  // AES support depends on how libzip was built. The expected list is the same without this entry,
  // because an encrypted one would be skipped anyway.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1))
    items.push_back({"secret.txt", "hidden", ZIP_CM_DEFLATE, true});
  write_zip(path, items);
  patch_zip_entry(path, "odd.bin", 8, 10, std::string("\x0e\x00", 2));  // LZMA in both headers
  patch_zip_entry(path, "broken.bin", 0, -1, "XXXX");                   // local signature only
  auto l = list_archive(path, "zip");
  ASSERT_TRUE(l);
  EXPECT_EQ(listing_names(*l),
            (std::vector<std::string>{"docs/|d|0", "docs/a.txt|f|1000", "stored.bin|f|5", "名字.txt|f|6"}));
  // The total counts the entries that can be opened, not those the archive names.
  EXPECT_EQ(l->total, 4u);
  write_file(tmp / "not.zip", "plain text");
  EXPECT_FALSE(list_archive(tmp / "not.zip", "zip"));
  EXPECT_FALSE(list_archive(tmp / "absent.zip", "zip"));
}

TEST(ArchiveListing, TarAndTgzWalkTheirMembers) {
  TempDir tmp;
  const std::vector<TarItem> items = {
      {"photos", "", true}, {"photos/a.jpg", std::string(2048, 'j')}, {"读我.txt", "hi"}};
  write_archive(tmp / "a.tar", "ustar", false, items);
  write_archive(tmp / "a.tgz", "ustar", true, items);
  const std::vector<std::string> want = {"photos/|d|0", "photos/a.jpg|f|2048", "读我.txt|f|2"};
  for (const char* name : {"a.tar", "a.tgz"}) {
    // name + 2 skips "a." and leaves the extension that selects the reader.
    auto l = list_archive(tmp / name, name + 2);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(listing_names(*l), want) << name;
    EXPECT_FALSE(l->truncated);
  }
  // A tar that is not a tar lists nothing; one that cannot be opened lists as null.
  write_file(tmp / "junk.tar", std::string(3000, 'q'));
  // Opening succeeds, so there is an answer, and it has no members. This differs from the null for
  // an absent file below.
  auto junk = list_archive(tmp / "junk.tar", "tar");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->total, 0u);
  fs::copy_file(tmp / "a.tar", tmp / "plain.tgz");
  // The extension decides how the file is read: plain tar bytes under "tgz" lack the gzip layer
  // and give no members, although the same bytes list well as "tar".
  EXPECT_EQ(list_archive(tmp / "plain.tgz", "tgz")->total, 0u);
  EXPECT_FALSE(list_archive(tmp / "absent.tar", "tar"));
  // The file itself is a good tar; an extension that is not supported gives null whatever the
  // content.
  EXPECT_FALSE(list_archive(tmp / "a.tar", "xz"));
}

TEST(ArchiveListing, TgzCutHalfwayListsTheMembersBeforeTheBreak) {
  TempDir tmp;
  std::vector<TarItem> items;
  uint32_t seed = 7;
  for (int i = 0; i < 6; ++i) {
    std::string data(64 * 1024, '\0');
    // Pseudo-random bytes from a fixed seed: the same on each run, and hardly compressible, so
    // half of the packed bytes is also about half of the members. The top byte is used because the
    // low bits of such a generator repeat quickly.
    for (auto& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    items.push_back({"part" + std::to_string(i) + ".bin", data});
  }
  write_archive(tmp / "full.tgz", "ustar", true, items);
  const std::string bytes = read_file(tmp / "full.tgz");
  write_file(tmp / "cut.tgz", bytes.substr(0, bytes.size() / 2));
  auto l = list_archive(tmp / "cut.tgz", "tgz");
  ASSERT_TRUE(l);
  // Half of 6 x 64 KiB is about three members. The range of 2 to 5 leaves room for how the
  // decompressor buffers its input near the break.
  EXPECT_GE(l->total, 2u);
  EXPECT_LT(l->total, 6u);
  EXPECT_EQ(l->entries[0].name, "part0.bin");
}

TEST(ArchiveListing, GzIsOneMemberOfTheDecompressedSize) {
  TempDir tmp;
  // The raw format writes only the data, so the member name "data" is not kept. The listing has to
  // take its name from the file, less the last extension.
  write_archive(tmp / "notes.txt.gz", "raw", true, {{"data", std::string(100000, 'n')}});
  fs::copy_file(tmp / "notes.txt.gz", tmp / "x.tar.gz");
  auto l = list_archive(tmp / "notes.txt.gz", "gz");
  ASSERT_TRUE(l);
  EXPECT_EQ(listing_names(*l), (std::vector<std::string>{"notes.txt|f|100000"}));
  EXPECT_EQ(list_archive(tmp / "x.tar.gz", "gz")->entries.at(0).name, "x.tar");
  write_file(tmp / "fake.gz", "not compressed at all");
  EXPECT_FALSE(list_archive(tmp / "fake.gz", "gz"));
  const std::string bytes = read_file(tmp / "notes.txt.gz");
  // Cuts the 8-byte trailer and 4 bytes before it. Unlike a cut tgz, which lists what came before
  // the break, a cut gz gives null, since its one size would be a guess.
  write_file(tmp / "cut.gz", bytes.substr(0, bytes.size() - 12));
  EXPECT_FALSE(list_archive(tmp / "cut.gz", "gz"));

  // An empty member is one entry of 0 bytes; members one after another count together; a wrong
  // checksum in the trailer is a decompression error.
  const auto gzip_of = [&](const std::string& name, const std::string& data) {
    gzFile g = gzopen((tmp / name).c_str(), "wb");
    EXPECT_NE(g, nullptr);
    if (!data.empty()) gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    // Closing writes the trailer, so the file may be read back only afterwards.
    gzclose(g);
    return read_file(tmp / name);
  };
  gzip_of("empty.txt.gz", "");
  EXPECT_EQ(listing_names(*list_archive(tmp / "empty.txt.gz", "gz")), (std::vector<std::string>{"empty.txt|f|0"}));
  // Two gzip streams joined are still one valid gzip file, and the sizes add up: 3 + 4 = 7.
  write_file(tmp / "two.gz", gzip_of("a.gz", "aaa") + gzip_of("b.gz", "bbbb"));
  EXPECT_EQ(listing_names(*list_archive(tmp / "two.gz", "gz")), (std::vector<std::string>{"two|f|7"}));
  std::string bad = gzip_of("bad.gz", "hello world");
  // The trailer is 4 bytes of checksum and 4 of size, so the eighth byte from the end is the first
  // of the checksum.
  bad[bad.size() - 8] = static_cast<char>(bad[bad.size() - 8] ^ 0xFF);
  write_file(tmp / "bad.gz", bad);
  EXPECT_FALSE(list_archive(tmp / "bad.gz", "gz"));
}

TEST(ArchiveListing, WorkPastItsBoundsAnswersOnlyWhatIsCertain) {
  TempDir tmp;
  // Level 0 stores the data without compressing it, and any other level here means the strongest
  // compression. That decides how large the packed file is, which is what these cases turn on.
  const auto gzip_file = [&](const std::string& name, const std::string& data, int level) {
    gzFile g = gzopen((tmp / name).c_str(), level == 0 ? "wb0" : "wb9");
    ASSERT_NE(g, nullptr);
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
  };
  std::string noise(5 << 20, '\0');
  uint32_t seed = 3;
  for (auto& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  // A gzip trailer keeps the size modulo 4 GiB. Deflate shrinks data by about 1032 to 1 at best,
  // so a packed file of a few KiB cannot hide a further 4 GiB, and its trailer can be believed
  // without unpacking.
  gzip_file("zeros.bin.gz", std::string(3 << 20, '\0'), 9);
  gzip_file("noise.bin.gz", noise, 0);  // over 4 MiB packed: its trailer size could be off by 4 GiB
  // The second member lies behind 2 MiB of zeros, so finding it takes more unpacking than the 1
  // MiB bound allows.
  write_archive(tmp / "big.tgz", "ustar", true, {{"zeros", std::string(2 << 20, '\0')}, {"after", "x"}});
  const std::vector<TarItem> small = {{"a", "1"}, {"b", "2"}};
  write_archive(tmp / "small.tar", "ustar", false, small);
  write_archive(tmp / "small.tgz", "ustar", true, small);
  write_archive(tmp / "small.7z", "7zip", false, small);
  write_zip(tmp / "small.zip", {{"a", "1"}});
  // The minute is far more than the work needs, so only the byte bound can stop it.
  const ListingBounds one_mib{1 << 20, std::chrono::minutes(1)};
  // Here only the time can run out. The 1 is widened first because shifting an int by 40 is
  // undefined.
  const ListingBounds no_time{uint64_t{1} << 40, std::chrono::milliseconds(0)};
  struct Case {
    const char* file;
    ListingBounds bounds;
    // No value means that list_archive should answer null; a partial list would not be accepted.
    std::optional<std::vector<std::string>> want;
  };
  using Names = std::vector<std::string>;
  for (const Case& c : {
           Case{"zeros.bin.gz", ListingBounds{}, Names{"zeros.bin|f|3145728"}},
           Case{"zeros.bin.gz", one_mib, Names{"zeros.bin|f|3145728"}},  // from the trailer
           Case{"zeros.bin.gz", no_time, Names{"zeros.bin|f|3145728"}},
           Case{"noise.bin.gz", ListingBounds{}, Names{"noise.bin|f|5242880"}},
           Case{"noise.bin.gz", one_mib, std::nullopt},
           Case{"big.tgz", ListingBounds{}, Names{"zeros|f|2097152", "after|f|1"}},
           Case{"big.tgz", one_mib, std::nullopt},
           Case{"small.tar", no_time, std::nullopt},
           Case{"small.tgz", no_time, std::nullopt},
           Case{"small.zip", no_time, std::nullopt},
           Case{"small.7z", no_time, std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.bounds.max_decompressed));
    const std::string ext = fs::path(c.file).extension().string().substr(1);
    const auto got = list_archive(tmp / c.file, ext, c.bounds);
    // Fatal, because *c.want below must not be read when only one side has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(listing_names(*got), *c.want);
    }
  }
}

TEST(ArchiveListing, RarAndSevenZipAreListedInProcess) {
  TempDir tmp;
  const std::vector<TarItem> items = {
      {"album", "", true}, {"album/track one.mp3", std::string(3000, 'm')}, {"cover.png", "png"}};
  write_archive(tmp / "a.7z", "7zip", false, items);
  write_rar4(tmp / "a.rar", items);
  auto rar = list_archive(tmp / "a.rar", "rar");
  ASSERT_TRUE(rar);
  // The RAR writer stores the folder's name as given, so it comes back as "album", while the 7z
  // listing below shows "album/".
  EXPECT_EQ(listing_names(*rar),
            (std::vector<std::string>{"album|d|0", "album/track one.mp3|f|3000", "cover.png|f|3"}));
  // The 7z writer stores folders after the files.
  auto sz = list_archive(tmp / "a.7z", "7z");
  ASSERT_TRUE(sz);
  EXPECT_EQ(listing_names(*sz),
            (std::vector<std::string>{"album/track one.mp3|f|3000", "cover.png|f|3", "album/|d|0"}));
  write_file(tmp / "bad.rar", "Rar!\x1a\x07 broken");
  EXPECT_FALSE(list_archive(tmp / "bad.rar", "rar"));
  // No file of this name was written, so the null comes from its absence and not from the double
  // extension.
  EXPECT_FALSE(list_archive(tmp / "a.tar.7z", "7z"));
}

// The same tree is written in six forms, so a difference in the result comes from the format and
// not from the names. Sizes are in bytes: the four characters of "文档内容" count as 12.
TEST(ArchiveListing, NamesThatAreNotAsciiKeepTheirText) {
  TempDir tmp;
  const std::vector<TarItem> items = {{"说明", "", true}, {"说明/文档.txt", "文档内容"}, {"readme.txt", "hi"}};
  write_zip(tmp / "a.zip", {{"说明/", ""}, {"说明/文档.txt", "文档内容"}, {"readme.txt", "hi"}});
  write_archive(tmp / "a.tar", "ustar", false, items);
  write_archive(tmp / "pax.tar", "pax", false, items);
  write_archive(tmp / "pax.tgz", "pax", true, items);
  write_archive(tmp / "a.7z", "7zip", false, items);
  write_rar4(tmp / "a.rar", items);
  // Bytes that are not UTF-8 in a format without a charset read as the catalogue reads file names;
  // libarchive reads a RAR 4 name without the Unicode flag in the locale's charset, so there the
  // broken byte is already U+FFFD.
  write_archive(tmp / "latin1.tar", "ustar", false, {{"caf\xE9.txt", "x"}});
  write_rar4(tmp / "latin1.rar", {{"caf\xE9.txt", "x"}});
  using Names = std::vector<std::string>;
  const Names tar_names = {"说明/|d|0", "说明/文档.txt|f|12", "readme.txt|f|2"};
  const std::vector<std::pair<std::string, Names>> cases = {
      {"a.zip", tar_names},
      {"a.tar", tar_names},
      {"pax.tar", tar_names},
      {"pax.tgz", tar_names},
      {"a.7z", {"说明/文档.txt|f|12", "readme.txt|f|2", "说明/|d|0"}},
      {"a.rar", {"说明|d|0", "说明/文档.txt|f|12", "readme.txt|f|2"}},
      {"latin1.tar", {"caf\uEFE9.txt|f|1"}},
      {"latin1.rar", {"caf\uFFFD.txt|f|1"}},
  };
  for (const auto& [file, want] : cases) {
    auto l = list_archive(tmp / file, fs::path(file).extension().string().substr(1));
    ASSERT_TRUE(l) << file;
    EXPECT_EQ(listing_names(*l), want) << file;
  }
}

// ---------------------------------------------------------------- document text helpers

TEST(DocTextHelpers, XmlToTextDecodesReferences) {
  // The first case is decoded twice: "&amp;lt;" becomes "&lt;" and then "<". Number references
  // accept a plus sign, but those with bad digits, a surrogate (55296 is 0xD800) or a value above
  // 0x10FFFF stay as written. A lone ">" outside a tag is dropped, which leaves two spaces in "x
  // y bold".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<w:t>a &amp;lt; b</w:t>", "a < b"},
      {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
      {"&#xZZ; &#55296; &#; &#x110000;", "&#xZZ; &#55296; &#; &#x110000;"},
      {"x > y <b>bold</b>", "x  y bold"},
      {"&quot;q&quot; &apos;s&apos;&#10;&#20013;", "\"q\" 's'\n中"},
      {"&# a; &#66;", "&# a; B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xml_to_text(in), want) << in;
  // Both ends of a line are trimmed, including the wide space U+3000, and lines with nothing left
  // are dropped.
  EXPECT_EQ(collect_lines(" one \n\n\t two\r\n\u3000\u3000三\u3000\n   "),
            (std::vector<std::string>{"one", "two", "三"}));
}

// The start of a valid character that breaks off counts as one sequence and gives one U+FFFD.
// Bytes that cannot begin or continue a character are replaced one by one, so 0xFF 0xC0 0x80 gives
// three.
TEST(DocTextHelpers, LossyDecodingReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy("ok \xE4\xB8\xAD"), "ok 中");
  EXPECT_EQ(decode_utf8_lossy("a\xE4\xB8"), "a\uFFFD");  // cut in the middle of a character
  EXPECT_EQ(decode_utf8_lossy("\xFF\xC0\x80z"), "\uFFFD\uFFFD\uFFFDz");
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate half
}

TEST(DocTextHelpers, ReadZipEntryChecksEverything) {
  TempDir tmp;
  const auto path = tmp / "d.zip";
  write_zip(path, {{"good.xml", "<a>fine</a>"}, {"bad.xml", "\xFF\xFE"}, {"crc.xml", "checksum me", ZIP_CM_STORE}});
  // The same false CRC goes into both headers, so they agree with each other and only the unpacked
  // data can reveal the error.
  patch_zip_entry(path, "crc.xml", 14, 16, "\x01\x02\x03\x04");
  EXPECT_EQ(read_zip_entry(path, "good.xml"), "<a>fine</a>");
  // Turns the outcome into text, so a call that wrongly succeeds shows up as "no error".
  // Exceptions of other types are not caught and fail the test.
  const auto error_of = [&](const fs::path& p, const std::string& name) {
    try {
      read_zip_entry(p, name);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(path, "missing.xml"), "specified file not found in archive");
  // Entry names are compared with case.
  EXPECT_EQ(error_of(path, "GOOD.xml"), "specified file not found in archive");
  EXPECT_EQ(error_of(path, "bad.xml"), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(path, "crc.xml"), "Invalid checksum");
  EXPECT_EQ(error_of(tmp / "absent.zip", "x"), "No such file or directory (os error 2)");
  // Names come from the directory alone, so entries whose content cannot be read are listed too.
  EXPECT_EQ(zip_entry_names(path), (std::vector<std::string>{"good.xml", "bad.xml", "crc.xml"}));
  EXPECT_TRUE(zip_entry_names(tmp / "absent.zip").empty());
}

TEST(DocTextHelpers, ZipEntryInflatingPastTheLimitIsRefused) {
  TempDir tmp;
  const auto path = tmp / "bomb.docx";
  // One byte over the limit is the smallest size that has to be refused. Spaces pack so well that
  // the file stays under 1 MiB, so its size on disk gives no hint.
  write_zip(path, {{"word/document.xml", std::string(kZipEntryReadLimit + 1, ' ')}});
  EXPECT_LT(fs::file_size(path), 1u << 20);
  const auto error_of = [&] {
    try {
      read_zip_entry(path, "word/document.xml");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(), "文档内容过大，无法预览");
  // Lying sizes in the headers do not get past the running count either.
  patch_zip_entry(path, "word/document.xml", 22, 24, std::string("\x10\x00\x00\x00", 4));
  EXPECT_EQ(error_of(), "文档内容过大，无法预览");
}

// ---------------------------------------------------------------- commands on catalogue rows

class PreviewCommands : public AppFixture {
 protected:
  void SetUp() override {
    // Must come first: the base fixture prepares the database that the insert below needs.
    AppFixture::SetUp();
    library_id_ = with_db([&](Db& db) {
      Stmt s = db.prepare("INSERT INTO library(path, name, added_at) VALUES(?1, 'lib', 1)");
      s.bind(1, lib_dir().string());
      s.run();
      // The new row's id becomes part of each asset row and of the cache paths, so helpers that
      // use library_id_ work only after this.
      return db.last_insert_rowid();
    });
  }

  // A catalogue row for a file under the library (the file itself is written by the caller).
  void add_asset(const std::string& id, const std::string& rel_path, const std::string& kind,
                 std::optional<int64_t> width = std::nullopt) {
    const std::string name = fs::path(rel_path).filename().string();
    // Removes the dot. A path without an extension would make substr throw, so each test file
    // needs one.
    const std::string ext = fs::path(rel_path).extension().string().substr(1);
    with_db([&](Db& db) {
      // The row claims 42 bytes and a fixed mtime whatever the file holds, which shows whether an
      // answer came from the row or from the disk. ?7 fills both width and height, and no width
      // leaves both null.
      Stmt s = db.prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, height, "
          "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 42, 1700000000000, 1, ?7, ?7, 5)");
      s.bind(1, id).bind(2, library_id_).bind(3, rel_path).bind(4, name).bind(5, ext).bind(6, kind).bind(7, width);
      s.run();
      return 0;
    });
  }

  json doc(const std::string& id, std::optional<uint64_t> max_chars = std::nullopt) {
    json args = {{"assetId", id}};
    // Left out when not given, so the command's own default applies; passing a null might be a
    // different case.
    if (max_chars) args["maxChars"] = *max_chars;
    return call("get_doc_text", args);
  }
  std::string doc_error(const std::string& id) { return call_error("get_doc_text", {{"assetId", id}}); }

  // Cached pictures lie under the data folder by kind, then by library id, then by file name.
  // Tests also write here to plant a cached file.
  fs::path cache(const std::string& folder, const std::string& name) const {
    return data_path() / folder / std::to_string(library_id_) / name;
  }

  int64_t library_id_ = 0;
};

TEST_F(PreviewCommands, AssetInfoReportsRowFileStateAndArchive) {
  write_zip(lib_dir() / "pack.zip", {{"a.txt", "aaa"}});
  add_asset("z1", "pack.zip", "archive");
  add_asset("x1", "pack.xz", "archive");
  write_file(lib_dir() / "pack.xz", "xz?");
  add_asset("g1", "gone.zip", "archive");
  add_asset("p1", "pic.png", "image", 10);
  write_file(lib_dir() / "pic.png", "png");

  EXPECT_EQ(dump_compact(call("asset_info", {{"assetId", "z1"}})),
            R"({"archive":{"entries":[{"is_dir":false,"name":"a.txt","size":3}],"limit":300,"total":1,)"
            R"("truncated":false},"asset_id":"z1","duration_ms":null,"ext":"zip","height":null,"kind":"archive",)"
            R"("mtime":1700000000000,"name":"pack.zip","size":42,"width":null})");
  // The key is there with a null value: the asset is an archive, but .xz is not listed. For a lost
  // file or a picture, below, the key is absent.
  EXPECT_TRUE(call("asset_info", {{"assetId", "x1"}})["archive"].is_null());
  const json gone = call("asset_info", {{"assetId", "g1"}});
  EXPECT_EQ(gone["missing"], true);
  EXPECT_FALSE(gone.contains("archive"));
  const json pic = call("asset_info", {{"assetId", "p1"}});
  EXPECT_FALSE(pic.contains("archive"));
  EXPECT_FALSE(pic.contains("missing"));
  EXPECT_EQ(pic["width"], 10);
  EXPECT_EQ(call_error("asset_info", {{"assetId", "nope"}}), "素材不存在");
  // SQLite can keep text in an integer column, so this row exists but its size cannot be read as a
  // number. The answer is the same as for an unknown id.
  with_db([](Db& db) { return db.exec("UPDATE asset SET size = 'big' WHERE id = 'p1'"), 0; });
  EXPECT_EQ(call_error("asset_info", {{"assetId", "p1"}}), "素材不存在");
}

TEST_F(PreviewCommands, PlainTextIsCutByCharacters) {
  write_file(lib_dir() / "a.txt", std::string(10000, 'a'));
  add_asset("a", "a.txt", "doc");
  std::string chinese;
  for (int i = 0; i < 9000; ++i) chinese += "中";
  write_file(lib_dir() / "zh.md", chinese);
  add_asset("zh", "zh.md", "doc");

  const json def = doc("a");
  // Without maxChars the text stops at 8000 characters.
  EXPECT_EQ(def["text"].get<std::string>().size(), 8000u);
  EXPECT_EQ(def["truncated"], true);
  // A limit equal to the length is not a cut; the flag is set only when something was left out.
  EXPECT_EQ(doc("a", 10000)["truncated"], false);
  EXPECT_EQ(doc("a", 10000)["text"].get<std::string>().size(), 10000u);
  EXPECT_EQ(dump_compact(doc("a", 0)), R"({"text":"","truncated":true})");
  const json zh = doc("zh");
  // The limit counts characters and not bytes: 8000 characters of 3 bytes each are 24000 bytes.
  // Cutting by bytes would split a character.
  EXPECT_EQ(zh["text"].get<std::string>().size(), 8000u * 3);
  EXPECT_EQ(zh["truncated"], true);
}

TEST_F(PreviewCommands, PlainTextReadsOnlyItsByteLimit) {
  // 174763 three-byte characters: the limit cuts the last one in half.
  std::string big;
  while (big.size() < (1u << 20)) big += "中";
  write_file(lib_dir() / "big.log", big);
  add_asset("big", "big.log", "doc");
  const json d = doc("big", 1u << 20);
  const std::string text = d["text"].get<std::string>();
  // The flag speaks of the character limit only. The byte limit has cut the file here, yet the
  // text has fewer characters than asked for.
  EXPECT_EQ(d["truncated"], false);
  // 174762 whole characters, then 3 bytes for the U+FFFD that stands for the broken one at the
  // cut.
  EXPECT_EQ(text.size(), 174762u * 3 + 3);
  EXPECT_EQ(text.substr(text.size() - 3), "\uFFFD");

  write_file(lib_dir() / "bad.csv", "ok\xFF\xFEok\n");
  add_asset("bad", "bad.csv", "doc");
  EXPECT_EQ(doc("bad")["text"], "ok\uFFFD\uFFFDok\n");
  fs::create_directories(lib_dir() / "dir.txt");
  add_asset("dir", "dir.txt", "doc");
  // The path exists, so this is not reported as a lost file; the error comes from trying to read a
  // folder.
  EXPECT_EQ(doc_error("dir"), "Is a directory (os error 21)");
}

TEST_F(PreviewCommands, OfficeDocumentsGiveTheirText) {
  write_zip(lib_dir() / "w.docx",
            {{"word/document.xml", docx_xml("<w:p><w:r><w:t>a &amp;lt; b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>"
                                            "<w:p><w:r><w:t>  </w:t></w:r></w:p><w:p><w:t>line</w:t><w:br/>"
                                            "<w:t>next &#x4E2D;</w:t></w:p>")}});
  add_asset("w", "w.docx", "doc");
  // The tab and break elements become a tab and a new line, and the paragraph of spaces
  // disappears.
  EXPECT_EQ(doc("w")["text"], "a < b\tc\nline\nnext 中");

  write_zip(lib_dir() / "s.xlsx",
            {{"xl/sharedStrings.xml", "<sst><si><t>name</t></si><si><t> 表 </t></si><si><t></t></si></sst>"},
             {"xl/worksheets/sheet1.xml",
              "<worksheet><cols><col min=\"1\"/></cols><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
              "<c r=\"B1\" t=\"s\"><v>5</v></c><c r=\"C1\"><v>3.5</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\">"
              "<v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c><c r=\"C2\"><f>SUM(C1)</f><v>3.5</v></c></row>"
              "</sheetData></worksheet>"}});
  add_asset("s", "s.xlsx", "doc");
  // Cells marked t="s" hold an index into the shared strings. Index 5 is past the end and index 2
  // is empty; both cells vanish without leaving a tab. " 表 " is trimmed, and a formula is followed
  // directly by its value.
  EXPECT_EQ(doc("s")["text"], "name\t3.5\n表\tSUM(C1)3.5");

  // The .rels entry also lies under ppt/slides and has "slide1.xml" in its name, but it must not
  // count as a page.
  std::vector<ZipItem> slides = {{"ppt/presentation.xml", "<p/>"}, {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}};
  for (int i = 1; i <= 12; ++i) {
    slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                      "<p:sld><a:p><a:t>S" + std::to_string(i) + "</a:t></a:p><a:p><a:t>x</a:t></a:p></p:sld>"});
  }
  write_zip(lib_dir() / "p.pptx", slides);
  add_asset("p", "p.pptx", "doc");
  std::string want;
  int n = 0;
  // Slides are taken in the order of their names as text, so slide10 comes before slide2. The
  // heading counts positions: page 2 shows "S10".
  for (int s : {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9}) {
    want += "—— 第 " + std::to_string(++n) + " 页 ——\nS" + std::to_string(s) + "\nx\n";
  }
  want.pop_back();
  EXPECT_EQ(doc("p")["text"], want);

  write_zip(lib_dir() / "o.ods", {{"content.xml", "<office/>"}});
  add_asset("o", "o.ods", "doc");
  // The archive is sound and has a content.xml, but the reader looks for a different entry and
  // reports that one as not found.
  EXPECT_EQ(doc_error("o"), "specified file not found in archive");
  write_zip(lib_dir() / "e.pptx", {{"ppt/presentation.xml", "<p/>"}});
  add_asset("e", "e.pptx", "doc");
  // A presentation without slides is an empty text and not an error.
  EXPECT_EQ(dump_compact(doc("e")), R"({"text":"","truncated":false})");
}

TEST_F(PreviewCommands, DocTextMessages) {
  for (const char* name : {"a.doc", "a.rtf", "a.xls", "a.key", "a.pdf", "a.bin"}) {
    write_file(lib_dir() / name, "x");
    add_asset(name, name, "doc");
  }
  EXPECT_EQ(doc_error("a.doc"), "该格式暂不支持文本预览");
  EXPECT_EQ(doc_error("a.rtf"), "该格式暂不支持文本预览");
  EXPECT_EQ(doc_error("a.xls"), "LEGACY_OFFICE");
  EXPECT_EQ(doc_error("a.key"), "LEGACY_OFFICE");
  EXPECT_EQ(doc_error("a.pdf"), "该类型暂不支持文本预览");
  EXPECT_EQ(doc_error("a.bin"), "该类型暂不支持文本预览");
  // This file was never written. Its format is not supported either, so the message shows that the
  // file is looked for first.
  add_asset("lost", "lost.doc", "doc");
  EXPECT_EQ(doc_error("lost"), "文件已丢失");
  EXPECT_EQ(doc_error("nobody"), "asset not found");
  with_db([](Db& db) { return db.exec("DELETE FROM library"), 0; });
  // The asset's row is still found, and only the lookup of its library fails, hence a different
  // message from the one for an unknown asset.
  EXPECT_EQ(doc_error("a.doc"), "library not found");
  // No asset has the id "a", so this message also shows that arguments are checked before the
  // catalogue is asked.
  EXPECT_EQ(call_error("get_doc_text", {{"assetId", "a"}, {"maxChars", -1}}),
            "invalid args `maxChars` for command `get_doc_text`: invalid value: integer `-1`, expected u64");
}

TEST_F(PreviewCommands, PreviewAndCoverOnlyHandOutCachedFiles) {
  // One letter is not a picture, sound or video, so nothing can be made from these files; a path
  // in an answer must come from the cache.
  for (const char* name : {"a.jpg", "b.heic", "c.pdf", "d.mp3", "e.mp4"}) write_file(lib_dir() / name, "x");
  add_asset("a", "a.jpg", "image");
  add_asset("b", "b.heic", "image");
  add_asset("c", "c.pdf", "pdf");
  add_asset("d", "d.mp3", "audio");
  add_asset("e", "e.mp4", "video");
  add_asset("gone", "gone.mp3", "audio");
  // "a" and "gone" get cached files on purpose. Null for them below shows that a jpg gets no
  // preview, that only some kinds have a cover, and that a lost source hides what is cached.
  for (const char* id : {"a", "b", "c", "gone"}) write_file(cache("previews", std::string(id) + ".jpg"), "jpg");
  for (const char* id : {"d", "gone", "a"}) write_file(cache("thumbnails", std::string(id) + ".cover.jpg"), "jpg");

  const auto preview = [&](const char* id) { return call("ensure_preview_image", {{"assetId", id}}); };
  const auto cover = [&](const char* id) { return call("ensure_cover", {{"assetId", id}}); };
  EXPECT_TRUE(preview("a").is_null());
  EXPECT_EQ(preview("b"), display_text(cache("previews", "b.jpg")));
  EXPECT_EQ(preview("c"), display_text(cache("previews", "c.jpg")));
  EXPECT_TRUE(preview("e").is_null());
  EXPECT_EQ(cover("d"), display_text(cache("thumbnails", "d.cover.jpg")));
  EXPECT_TRUE(cover("gone").is_null());
  EXPECT_TRUE(cover("a").is_null());
  EXPECT_TRUE(cover("e").is_null());
  EXPECT_TRUE(call("ensure_thumbnail", {{"assetId", "e"}}).is_null());
  // The same request that gave null a moment ago now finds a file, so the earlier failure was not
  // remembered.
  write_file(cache("thumbnails", "e.jpg"), "jpg");
  EXPECT_EQ(call("ensure_thumbnail", {{"assetId", "e"}}), display_text(cache("thumbnails", "e.jpg")));
  EXPECT_TRUE(call("ensure_thumbnail", {{"assetId", "unknown"}}).is_null());
  EXPECT_EQ(call_error("ensure_cover", json::object()),
            "invalid args `assetId` for command `ensure_cover`: command ensure_cover missing required key assetId");
}

// ---------------------------------------------------------------- thumbnails

// The components count and size of a JPEG as libjpeg reads its header.
struct JpegHeader {
  // The defaults are values that the tests reject, so a file that cannot be opened fails the
  // checks and does not pass by chance.
  int components = 0;
  uint32_t width = 0, height = 0;
  bool progressive = true;
};

JpegHeader read_jpeg_header(const fs::path& p) {
  JpegHeader h;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return h;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // libjpeg's standard handler ends the whole process on a fatal error, so call this only for
  // files that should be JPEG. It has to be set before the decompressor is created, which may
  // already report errors.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  h.components = cinfo.num_components;
  h.width = cinfo.image_width;
  h.height = cinfo.image_height;
  // Known only after the header has been read. A baseline picture written in one go has a single
  // scan.
  h.progressive = jpeg_has_multiple_scans(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return h;
}

class Thumbnails : public PreviewCommands {
 protected:
  json thumb(const std::string& id) { return call("ensure_thumbnail", {{"assetId", id}}); }
  fs::path thumb_file(const std::string& id) const { return cache("thumbnails", id + ".jpg"); }
  // Files of makings that were not renamed into place.
  int leftovers() const {
    int n = 0;
    std::error_code ec;
    // The id "x" serves only to reach the folder. With the error code, a folder that does not
    // exist yet counts as 0 leftovers and does not throw.
    for (const auto& e : fs::directory_iterator(thumb_file("x").parent_path(), ec)) {
      n += e.path().filename().string().ends_with(".tmp.jpg");
    }
    return n;
  }
};

TEST_F(Thumbnails, MakingsOfOneThumbnailAtOnceEachAnswerAWholePicture) {
  write_png(lib_dir() / "big.png", 2400, 1600, uniform(20, 160, 150), 3);
  add_asset("big", "big.png", "image");
  std::vector<std::future<json>> answers;
  // launch::async forces a thread for each call; the default policy may put the work off until
  // get(), and then nothing would overlap.
  for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [&] { return thumb("big"); }));
  for (auto& a : answers) EXPECT_EQ(a.get(), display_text(thumb_file("big")));
  const RgbaImage img = decode_image_file(thumb_file("big"), "jpg");
  EXPECT_EQ(img.width, 512u);
  // 1600 x 512 / 2400 is 341.3, so 341. A picture torn by two writers would fail to decode or have
  // the wrong size.
  EXPECT_EQ(img.height, 341u);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Thumbnails, EveryFormatIsDecodedFittedAndWrittenAsBaselineJpeg) {
  const PixelFn teal = uniform(20, 160, 150);
  const std::vector<Rgba> palette = {{20, 160, 150, 255}};
  write_jpeg(lib_dir() / "a.jpg", 100, 50, teal);
  write_jpeg(lib_dir() / "a.jpeg", 100, 50, teal);
  write_png(lib_dir() / "a.png", 100, 50, teal, 3);
  write_webp(lib_dir() / "a.webp", 100, 50, teal);
  write_gif(lib_dir() / "a.gif", 100, 50, 0, 0, 100, 50, palette, [](int, int) { return 0; });
  write_bmp(lib_dir() / "a.bmp", 100, 50, teal);
  write_tiff(lib_dir() / "a.tiff", 100, 50, teal);
  write_tiff(lib_dir() / "a.tif", 100, 50, teal);
  for (const char* ext : {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tiff", "tif"}) {
    SCOPED_TRACE(ext);
    const std::string id = std::string("id-") + ext;
    add_asset(id, std::string("a.") + ext, "image");
    ASSERT_EQ(thumb(id), display_text(thumb_file(id)));
    EXPECT_EQ(leftovers(), 0);
    const JpegHeader h = read_jpeg_header(thumb_file(id));
    EXPECT_EQ(h.components, 3);
    EXPECT_FALSE(h.progressive);
    const RgbaImage img = decode_image_file(thumb_file(id), "jpg");
    // The sources are 100 x 50, so small pictures are enlarged until the longer side is 512.
    ASSERT_EQ(img.width, 512u);
    ASSERT_EQ(img.height, 256u);
    // The pixel in row 128, column 256, at four bytes per pixel: the middle of the picture, away
    // from the edges. The tolerance of 4 allows for the loss in JPEG.
    const uint8_t* mid = &img.pixels[(128 * 512 + 256) * 4];
    EXPECT_NEAR(mid[0], 20, 4);
    EXPECT_NEAR(mid[1], 160, 4);
    EXPECT_NEAR(mid[2], 150, 4);
  }
}

TEST_F(Thumbnails, CameraRawAndFontFilesGetPicturesAndFontsTheirNames) {
  write_file(lib_dir() / "shot.dng", samples::dng_bytes(300, 200, uniform(30, 60, 220)));
  write_file(lib_dir() / "face.ttf", samples::ttf_font_bytes("Corvel Sample", "Bold"));
  // Both cuts keep the start of the file, so the type still looks right and the failure comes
  // later, while decoding.
  write_file(lib_dir() / "cut.dng", samples::dng_bytes(300, 200, uniform(30, 60, 220)).substr(0, 5000));
  write_file(lib_dir() / "cut.ttf", samples::ttf_font_bytes().substr(0, 300));
  add_asset("raw", "shot.dng", "raw");
  add_asset("font", "face.ttf", "font");
  add_asset("cut-raw", "cut.dng", "raw");
  add_asset("cut-font", "cut.ttf", "font");
  const struct {
    const char* id;
    const char* command;
    fs::path file;
    uint32_t w, h;
    int components;
  } made[] = {
      {"raw", "ensure_thumbnail", thumb_file("raw"), 512, 341, 3},
      {"raw", "ensure_preview_image", cache("previews", "raw.jpg"), 1400, 933, 3},
      {"font", "ensure_thumbnail", thumb_file("font"), 512, 384, 1},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(std::string(m.id) + " " + m.command);
    ASSERT_EQ(call(m.command, {{"assetId", m.id}}), display_text(m.file));
    const JpegHeader h = read_jpeg_header(m.file);
    EXPECT_EQ(h.width, m.w);
    EXPECT_EQ(h.height, m.h);
    EXPECT_EQ(h.components, m.components);
  }
  EXPECT_TRUE(call("ensure_preview_image", {{"assetId", "font"}}).is_null());
  EXPECT_EQ(call("asset_info", {{"assetId", "font"}})["font"], json({{"family", "Corvel Sample"}, {"style", "Bold"}}));
  // Damaged files give no picture and write nothing.
  for (const char* id : {"cut-raw", "cut-font"}) {
    EXPECT_TRUE(thumb(id).is_null()) << id;
    EXPECT_TRUE(call("ensure_preview_image", {{"assetId", id}}).is_null()) << id;
  }
  EXPECT_FALSE(fs::exists(thumb_file("cut-raw")));
  EXPECT_FALSE(fs::exists(cache("previews", "cut-raw.jpg")));
  // The command itself still succeeds for a damaged font; only the names are null.
  EXPECT_TRUE(call("asset_info", {{"assetId", "cut-font"}})["font"].is_null());
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Thumbnails, FitIntoTheBoxKeepsAspectAndLayout) {
  struct Case {
    uint32_t w, h, want_w, want_h;
    int channels, want_components;
  };
  // Grey stays grey, with or without alpha and at 16 bits; transparent pixels show white.
  const PixelFn clear_red = uniform(200, 10, 10, 0);
  // 4000 x 10 would give a height of 1.28 and becomes 1, so a thin picture keeps at least one
  // pixel. 7 x 7 is enlarged to the full box. Two channels mean grey with alpha.
  for (const Case& c : {Case{4000, 10, 512, 1, 3, 3}, Case{10, 4000, 1, 512, 3, 3}, Case{3000, 2000, 512, 341, 4, 3},
                        Case{7, 7, 512, 512, 1, 1}, Case{60, 30, 512, 256, 2, 1}}) {
    // The size makes the id and the file name, so no two cases may share a size; the second would
    // meet the first one's row.
    const std::string id = "p" + std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(id);
    write_png(lib_dir() / (id + ".png"), c.w, c.h, clear_red, c.channels, false, c.channels == 2 ? 16 : 8);
    add_asset(id, id + ".png", "image");
    ASSERT_FALSE(thumb(id).is_null());
    const JpegHeader h = read_jpeg_header(thumb_file(id));
    EXPECT_EQ(h.width, c.want_w);
    EXPECT_EQ(h.height, c.want_h);
    EXPECT_EQ(h.components, c.want_components);
    if (c.channels == 4) {
      const RgbaImage img = decode_image_file(thumb_file(id), "jpg");
      EXPECT_GT(img.pixels[0], 250);
      // Green is what tells: the hidden colour has 10 there, so a value above 250 can only come
      // from the white behind it.
      EXPECT_GT(img.pixels[1], 250);
    }
  }
}

TEST_F(Thumbnails, TransparentPixelsLendNoColourToVisibleOnes) {
  // Every other pixel a transparent black: each 2 x 2 cell of the 1024 x 1024 picture is half
  // white; its thumbnail pixel is white (a plain mean would make it grey 128).
  const PixelFn checker = [](uint32_t x, uint32_t y) {
    return (x + y) % 2 == 0 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 0};
  };
  write_png(lib_dir() / "logo.png", 1024, 1024, checker);
  write_tiff(lib_dir() / "logo.tif", 1024, 1024, [](uint32_t, uint32_t) { return Rgba{250, 250, 250, 100}; });
  for (const char* name : {"logo.png", "logo.tif"}) {
    SCOPED_TRACE(name);
    add_asset(name, name, "image");
    ASSERT_FALSE(thumb(name).is_null());
    const RgbaImage img = decode_image_file(thumb_file(name), "jpg");
    const uint8_t* mid = &img.pixels[(256 * 512 + 256) * 4];
    // The names are compared as std::string, since two char pointers would compare addresses.
    EXPECT_NEAR(mid[0], name == std::string("logo.png") ? 255 : 250, 3);
    EXPECT_NEAR(mid[1], mid[0], 1);
  }
}

TEST_F(Thumbnails, OtherFormatsGetThumbnailsAndLargePreviewsOnTheWhite) {
  // A blue square on the right of a clear icon; a HEIC photo; a PDF page.
  write_file(lib_dir() / "icon.svg",
             "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 12'>"
             "<rect x='12' width='12' height='12' fill='#2050e0'/></svg>");
  add_asset("svg", "icon.svg", "image");
  samples::write_heif(lib_dir() / "photo.heic", heif_compression_HEVC, 2000, 1500, {150, 90, 210, 255});
  add_asset("heic", "photo.heic", "image");
  write_file(lib_dir() / "page.pdf", samples::pdf_bytes("Corvel"));
  add_asset("pdf", "page.pdf", "pdf");
  const auto preview = [&](const char* id) { return call("ensure_preview_image", {{"assetId", id}}); };

  ASSERT_FALSE(thumb("svg").is_null());
  const RgbaImage icon = decode_image_file(thumb_file("svg"), "jpg");
  EXPECT_EQ(std::make_pair(icon.width, icon.height), std::make_pair(512u, 256u));
  EXPECT_GT(icon.pixels[(128 * 512 + 128) * 4], 245);  // the clear half is white, not black
  // Column 384 lies in the right half, on the blue square, whose red is 0x20 or 32. Column 128
  // above lies in the clear half.
  EXPECT_LT(icon.pixels[(128 * 512 + 384) * 4], 60);
  EXPECT_TRUE(preview("svg").is_null());  // the web view shows svg itself
  EXPECT_FALSE(fs::exists(cache("previews", "svg.jpg")));

  ASSERT_FALSE(thumb("heic").is_null());
  EXPECT_EQ(read_jpeg_header(thumb_file("heic")).width, 512u);
  EXPECT_EQ(preview("heic"), display_text(cache("previews", "heic.jpg")));
  const JpegHeader big = read_jpeg_header(cache("previews", "heic.jpg"));
  // The longer side goes from 2000 to 1400, so the height is 1500 x 0.7 = 1050.
  EXPECT_EQ(std::make_pair(big.width, big.height), std::make_pair(1400u, 1050u));

  ASSERT_FALSE(thumb("pdf").is_null());
  EXPECT_EQ(read_jpeg_header(thumb_file("pdf")).width, 512u);
  EXPECT_EQ(preview("pdf"), display_text(cache("previews", "pdf.jpg")));
  EXPECT_EQ(read_jpeg_header(cache("previews", "pdf.jpg")).width, 1400u);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Thumbnails, CacheIsReusedUntilTheImageChanges) {
  write_png(lib_dir() / "a.png", 40, 40, uniform(255, 0, 0), 3);
  add_asset("a", "a.png", "image");
  ASSERT_FALSE(thumb("a").is_null());
  const auto first_time = fs::last_write_time(thumb_file("a"));
  // A second request only finds the file.
  fs::last_write_time(thumb_file("a"), first_time - std::chrono::hours(1));
  // The thumbnail is set back one hour and the image two, so the thumbnail is still the newer one.
  // Making it again would give it the present time, which the check below would notice.
  fs::last_write_time(lib_dir() / "a.png", first_time - std::chrono::hours(2));
  ASSERT_FALSE(thumb("a").is_null());
  EXPECT_EQ(fs::last_write_time(thumb_file("a")), first_time - std::chrono::hours(1));

  // The image replaced by a newer picture: the thumbnail is made again.
  write_png(lib_dir() / "a.png", 40, 40, uniform(0, 0, 255), 3);
  // The image is now one hour newer than its thumbnail. The time is set by hand because two writes
  // in quick succession may be too close to tell apart.
  fs::last_write_time(lib_dir() / "a.png", first_time);
  ASSERT_FALSE(thumb("a").is_null());
  const RgbaImage img = decode_image_file(thumb_file("a"), "jpg");
  EXPECT_LT(img.pixels[0], 40);
  EXPECT_GT(img.pixels[2], 200);

  // A file that is gone gets nothing, even with its thumbnail cached.
  fs::remove(lib_dir() / "a.png");
  EXPECT_TRUE(thumb("a").is_null());
  // The cached file stays on disk; the null comes from the lost source and not from a clean-up.
  EXPECT_TRUE(fs::exists(thumb_file("a")));
}

TEST_F(Thumbnails, FailuresAnswerNullAndLeaveNoThumbnail) {
  // PNG data under a .jpg name is decoded as JPEG and fails.
  write_png(lib_dir() / "fake.jpg", 8, 8, uniform(1, 2, 3), 3);
  add_asset("fake", "fake.jpg", "image");
  // Not among the eight formats: nothing is made, but a file already cached is handed out.
  write_file(lib_dir() / "v.svg", "<svg/>");
  add_asset("svg", "v.svg", "image");
  write_file(lib_dir() / "h.heic", "x");
  add_asset("heic", "h.heic", "image");
  write_file(thumb_file("heic"), "cached");
  // A png whose kind is not image.
  write_png(lib_dir() / "doc.png", 8, 8, uniform(1, 2, 3), 3);
  add_asset("doc", "doc.png", "doc");
  // The thumbnail's name is taken by a folder that is not empty, so moving the written picture
  // into place fails.
  write_png(lib_dir() / "blocked.png", 8, 8, uniform(1, 2, 3), 3);
  add_asset("blocked", "blocked.png", "image");
  // The folder inside matters: a rename could fail on an empty folder too, but this one also
  // cannot be removed to make room.
  fs::create_directories(thumb_file("blocked") / "inside");

  EXPECT_TRUE(thumb("fake").is_null());
  EXPECT_TRUE(thumb("svg").is_null());
  EXPECT_TRUE(thumb("doc").is_null());
  EXPECT_TRUE(thumb("blocked").is_null());
  EXPECT_EQ(thumb("heic"), display_text(thumb_file("heic")));
  // Asks for a regular file and not for existence, because "blocked" has a folder of that name.
  for (const char* id : {"fake", "svg", "doc", "blocked"}) EXPECT_FALSE(fs::is_regular_file(thumb_file(id))) << id;
  // The picture for "blocked" was written before the move failed, so this shows that its temporary
  // file was removed.
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(PreviewCommands, FifoAtAFilesPlaceIsNeverWaitedOn) {
  // Opening a FIFO for reading waits for a writer: with the catalogue lock held, forever.
  for (const char* name : {"p.png", "z.zip", "t.tgz", "n.txt", "w.docx", "s.xlsx"}) {
    // A reader that opens one of these without checking the file's type would hang the test and
    // not just fail it.
    ASSERT_EQ(::mkfifo((lib_dir() / name).c_str(), 0644), 0) << name;
  }
  add_asset("p", "p.png", "image");
  add_asset("z", "z.zip", "archive");
  add_asset("t", "t.tgz", "archive");
  for (const char* name : {"n.txt", "w.docx", "s.xlsx"}) add_asset(name, name, "doc");
  EXPECT_TRUE(call("ensure_thumbnail", {{"assetId", "p"}}).is_null());
  EXPECT_FALSE(image_dimensions(lib_dir() / "p.png", "png"));
  EXPECT_TRUE(call("asset_info", {{"assetId", "z"}})["archive"].is_null());
  EXPECT_TRUE(call("asset_info", {{"assetId", "t"}})["archive"].is_null());
  for (const char* name : {"n.txt", "w.docx", "s.xlsx"}) {
    // A FIFO is not a lost file, so the text command reports an error of its own, while the
    // picture and archive answers above are null.
    EXPECT_EQ(doc_error(name), "Invalid argument (os error 22)") << name;
  }
}

TEST_F(PreviewCommands, PoisonedLockAnswersNullForImagePaths) {
  write_file(lib_dir() / "d.mp3", "x");
  add_asset("d", "d.mp3", "audio");
  write_file(cache("thumbnails", "d.cover.jpg"), "jpg");
  // Shows that the cover is found while the lock is sound, so the nulls below can only come from
  // the failure in between.
  EXPECT_FALSE(call("ensure_cover", {{"assetId", "d"}}).is_null());
  // An exception that leaves the callback marks the lock as poisoned for later users. The return
  // type is written out because a body that only throws would be deduced as void.
  EXPECT_THROW(with_db([](Db&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  for (const char* cmd : {"ensure_thumbnail", "ensure_preview_image", "ensure_cover"}) {
    EXPECT_TRUE(call(cmd, {{"assetId", "d"}}).is_null()) << cmd;
  }
  // Commands that return a picture's path hide the failure behind null, but this one reports it.
  EXPECT_EQ(call_error("asset_info", {{"assetId", "d"}}), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvel::test
