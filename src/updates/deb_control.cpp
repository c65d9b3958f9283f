/*
 * Reads the version out of a Debian package held in memory, without unpacking it to disk. The data
 * passes through four stages: the outer ar archive is walked to its control member, that member is
 * inflated by the decoder its name calls for, the resulting tar is walked to the control file, and
 * its lines are searched for the Version field. The first stage that fails ends the work with a
 * text that says why. Members and file contents are passed on as views, so the package and the
 * inflated tar must outlive them.
 */
#include "updates/deb_control.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

namespace ombrix::updates {
namespace {

// The control archive holds a few small text files; a larger one is not a
// package of ours and is not inflated further.
constexpr std::size_t kMaxControlBytes = 4 * 1024 * 1024;
constexpr std::string_view kArMagic = "!<arch>\n";
// Within these 60 bytes the code reads the name at 0 (16 bytes), the decimal size at 48 (10 bytes)
// and the end mark at 58 (2 bytes).
constexpr std::size_t kArHeaderBytes = 60;
constexpr std::size_t kTarBlock = 512;

// Reads a padded number from an ar or tar header. Padding is trimmed first because the whole
// remainder must parse: "1234      " in base 10 gives 1234, "00000001750" with a trailing NUL in
// base 8 gives 1000. A blank field, a stray character or an overflow gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view field, int base) {
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Both views point into the package bytes, so a member is valid only as long as they are.
struct ArMember {
  std::string_view name;
  std::string_view data;
};

// The control member of the outer ar archive (control.tar, control.tar.gz,
// control.tar.xz or control.tar.zst).
Result<ArMember, std::string> control_member(std::string_view package) {
  if (!package.starts_with(kArMagic)) return make_err(std::string("not a Debian package (no ar archive)"));
  std::size_t at = kArMagic.size();
  while (at + kArHeaderBytes <= package.size()) {
    const std::string_view header = package.substr(at, kArHeaderBytes);
    if (header.substr(58, 2) != "`\n") return make_err(std::string("broken ar member header"));
    std::string_view name = header.substr(0, 16);
    while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);
    const auto size = parse_number(header.substr(48, 10), 10);
    // The loop condition keeps the subtraction from wrapping below zero. Bounding the size by what
    // is left also keeps the step to the next member from overflowing.
    if (!size || *size > package.size() - at - kArHeaderBytes) return make_err(std::string("broken ar member size"));
    const std::string_view data = package.substr(at + kArHeaderBytes, static_cast<std::size_t>(*size));
    if (name.starts_with("control.tar")) return ArMember{name, data};
    // Member data is padded to an even length: a size of 5 advances by 60 + 5 + 1 = 66 bytes, a
    // size of 4 by 64.
    at += kArHeaderBytes + static_cast<std::size_t>(*size) + (*size % 2);
  }
  return make_err(std::string("the package has no control archive"));
}

Result<std::string, std::string> gunzip(std::string_view in) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return make_err(std::string("gzip decoder failed"));
  // Releases the decoder's inner state on each return below; the z_stream itself stays on the
  // stack.
  std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return make_err(std::string("broken gzip control archive"));
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // Checked after each chunk, so a small input that inflates hugely is dropped at most 16384
    // bytes past the limit.
    if (out.size() > kMaxControlBytes) return make_err(std::string("control archive too large"));
    if (rc == Z_STREAM_END) return out;
    // Input used up with room left in the chunk means the decoder has nothing more to give, yet
    // the end was not reached. A full chunk proves nothing, as output may still be pending, so the
    // loop goes round again.
    if (stream.avail_in == 0 && stream.avail_out != 0) return make_err(std::string("truncated gzip control archive"));
  }
}

Result<std::string, std::string> unxz(std::string_view in) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The second argument caps the decoder's own memory at 16 MiB, apart from the output limit
  // below. An archive that needs more fails in the loop as broken.
  if (lzma_stream_decoder(&stream, kMaxControlBytes * 4, 0) != LZMA_OK) return make_err(std::string("xz decoder failed"));
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owned(&stream, lzma_end);
  stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  stream.avail_in = in.size();
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    stream.next_out = reinterpret_cast<std::uint8_t*>(chunk.data());
    stream.avail_out = chunk.size();
    // LZMA_FINISH tells the decoder that no input will follow. A cut-off stream therefore ends in
    // an error code once no progress is possible, and needs no truncation check of its own.
    const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return make_err(std::string("broken xz control archive"));
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (out.size() > kMaxControlBytes) return make_err(std::string("control archive too large"));
    if (rc == LZMA_STREAM_END) return out;
  }
}

Result<std::string, std::string> unzstd(std::string_view in) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return make_err(std::string("zstd decoder failed"));
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(rc)) return make_err(std::string("broken zstd control archive"));
    out.append(chunk.data(), output.pos);
    if (out.size() > kMaxControlBytes) return make_err(std::string("control archive too large"));
    // Zero means that a frame is fully decoded and flushed; other non-error values only hint at
    // how much input to offer next.
    if (rc == 0) return out;
    if (input.pos == input.size && output.pos < output.size) return make_err(std::string("truncated zstd control archive"));
  }
}

// Picks the decoder by the exact member name. The search before it accepts any name that begins
// with "control.tar", so an unsupported suffix is reported here.
Result<std::string, std::string> control_tar(const ArMember& member) {
  if (member.name == "control.tar") {
    if (member.data.size() > kMaxControlBytes) return make_err(std::string("control archive too large"));
    return std::string(member.data);
  }
  if (member.name == "control.tar.gz") return gunzip(member.data);
  if (member.name == "control.tar.xz") return unxz(member.data);
  if (member.name == "control.tar.zst") return unzstd(member.data);
  return make_err("unknown control archive " + std::string(member.name));
}

// The bytes of the tar entry "control" ("./control").
Result<std::string_view, std::string> control_file(std::string_view tar) {
  std::size_t at = 0;
  while (at + kTarBlock <= tar.size()) {
    const std::string_view header = tar.substr(at, kTarBlock);
    // An all-zero block marks the end of a tar archive.
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    std::string_view name = header.substr(0, 100);
    name = name.substr(0, name.find('\0'));
    const auto size = parse_number(header.substr(124, 12), 8);
    if (!size || *size > tar.size() - at - kTarBlock) return make_err(std::string("broken control archive entry"));
    const char type = header[156];
    // '0' and NUL both mark a regular file, so a directory or link of the same name is passed
    // over.
    if ((name == "./control" || name == "control") && (type == '0' || type == '\0')) {
      return tar.substr(at + kTarBlock, static_cast<std::size_t>(*size));
    }
    // Contents fill whole blocks: for 700 bytes, (700 + 511) / 512 * 512 = 1024, so the next
    // header is 1536 bytes on.
    at += kTarBlock + static_cast<std::size_t>((*size + kTarBlock - 1) / kTarBlock * kTarBlock);
  }
  return make_err(std::string("the control archive has no control file"));
}

// Compares without regard to ASCII case, by setting bit 0x20 on both sides. The colon must follow
// the name directly, and the length test comes first so that the index stays inside the line.
bool field_name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = static_cast<char>(line[i] | 0x20);
    const char b = static_cast<char>(name[i] | 0x20);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

Result<std::string, std::string> deb_package_version(std::string_view package) {
  auto member = control_member(package);
  if (!member) return make_err(std::move(member).error());
  auto tar = control_tar(*member);
  if (!tar) return make_err(std::move(tar).error());
  auto control = control_file(*tar);
  if (!control) return make_err(std::move(control).error());
  std::string_view rest = *control;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still examined; the empty rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!field_name_is(line, "Version")) continue;
    // Skips the seven letters of "Version" and the colon: "Version: 1.2.3" leaves " 1.2.3", which
    // is trimmed to "1.2.3".
    std::string_view value = line.substr(8);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    // The first Version line decides; an empty one is reported like a missing field.
    if (value.empty()) break;
    return std::string(value);
  }
  return make_err(std::string("the control file has no Version field"));
}

}  // namespace ombrix::updates
