/*
 * Turns a compression method number into a pull-style decompressor over a borrowed range of bytes.
 * The factory picks the implementation, and each decode() call then fills the front of the
 * caller's buffer, continuing from the position the object kept from the call before. The
 * library-backed decoders set up their library state on the first decode() and release it in the
 * destructor. They loop inside a call until there are bytes, an end of stream or an error to
 * report. The objects hold only a view of the compressed bytes, which must therefore outlive them.
 */
#include "zip/zip_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "zip/zip_methods.h"

namespace ombrix {
namespace {

// zlib and bzip2 count in 32-bit units; larger buffers are fed in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// XZ dictionaries above this are refused rather than allocated.
constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{128} << 20;

// Zstandard windows above 2^27 bytes are refused rather than allocated.
constexpr int kZstdWindowLogMax = 27;

// The decoders report every failure through this helper, a failed library setup included, so
// callers see CorruptData and only the detail text tells the causes apart.
Err<ZipError> corrupt(std::string detail) {
  return make_err(ZipError{ZipErrorKind::CorruptData, std::move(detail)});
}

// Hands the bytes through unchanged. Ten stored bytes read through a 4-byte buffer come out as 4,
// 4 and 2, and the step with the last 2 is already marked finished. Empty data finishes on the
// first call with nothing produced.
class StoredDecoder final : public ZipDecoder {
 public:
  explicit StoredDecoder(std::string_view data) : data_(data) {}

  Result<ZipDecodeStep, ZipError> decode(std::span<char> out) override {
    std::size_t n = std::min(out.size(), data_.size() - offset_);
    std::memcpy(out.data(), data_.data() + offset_, n);
    offset_ += n;
    return ZipDecodeStep{n, offset_ == data_.size()};
  }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
};

class DeflateDecoder final : public ZipDecoder {
 public:
  explicit DeflateDecoder(std::string_view data) : data_(data) {}
  ~DeflateDecoder() override {
    // inflateEnd() has something to free only after a successful inflateInit2(), which is what the
    // flag records.
    if (initialised_) inflateEnd(&stream_);
  }
  // The z_stream refers to heap state owned by this object, and a member-wise copy would have two
  // destructors free it.
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  Result<ZipDecodeStep, ZipError> decode(std::span<char> out) override {
    if (!initialised_) {
      // Negative window bits: raw DEFLATE without a zlib header, as ZIP stores it.
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return corrupt("inflate init failed");
      initialised_ = true;
    }
    // The cap makes the cast to uInt lossless. A larger buffer is filled only in part, which
    // callers must expect from any step anyway.
    std::size_t capacity = std::min(out.size(), kMaxSlice);
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(capacity);
    for (;;) {
      // zlib gets a new slice only once the last one is used up. `offset_` therefore counts bytes
      // handed to zlib, not bytes it has decoded; a 3 GiB entry arrives as three slices.
      if (stream_.avail_in == 0 && offset_ < data_.size()) {
        std::size_t n = std::min(data_.size() - offset_, kMaxSlice);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + offset_));
        stream_.avail_in = static_cast<uInt>(n);
        offset_ += n;
      }
      uInt in_before = stream_.avail_in;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = capacity - stream_.avail_out;
      if (rc == Z_STREAM_END) return ZipDecodeStep{produced, true};
      // Z_BUF_ERROR only says that no progress was possible with the present buffers. The checks
      // below decide whether that means a truncated stream.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt("inflate failed");
      // Input that is still unread stays in `stream_`, and the next call resumes there with a new
      // output buffer.
      if (produced > 0) return ZipDecodeStep{produced, false};
      bool input_left = stream_.avail_in > 0 || offset_ < data_.size();
      if (!input_left) return corrupt("deflate stream truncated");
      // Using up input without producing output is legitimate, for example while block headers are
      // read, and leads to another pass. If neither side moved, another pass would change nothing
      // and the loop would not end.
      if (stream_.avail_in == in_before) return corrupt("inflate stalled");
    }
  }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
  z_stream stream_{};
  bool initialised_ = false;
};

class Bzip2Decoder final : public ZipDecoder {
 public:
  explicit Bzip2Decoder(std::string_view data) : data_(data) {}
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Result<ZipDecodeStep, ZipError> decode(std::span<char> out) override {
    if (!initialised_) {
      // The zeros select no diagnostic output and the faster algorithm rather than the one that
      // saves memory.
      if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return corrupt("bzip2 init failed");
      initialised_ = true;
    }
    std::size_t capacity = std::min(out.size(), kMaxSlice);
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<unsigned>(capacity);
    for (;;) {
      if (stream_.avail_in == 0 && offset_ < data_.size()) {
        std::size_t n = std::min(data_.size() - offset_, kMaxSlice);
        stream_.next_in = const_cast<char*>(data_.data() + offset_);
        stream_.avail_in = static_cast<unsigned>(n);
        offset_ += n;
      }
      unsigned in_before = stream_.avail_in;
      int rc = BZ2_bzDecompress(&stream_);
      std::size_t produced = capacity - stream_.avail_out;
      if (rc == BZ_STREAM_END) return ZipDecodeStep{produced, true};
      // Unlike zlib, bzip2 answers BZ_OK even when it could do nothing for lack of input, so
      // truncation has to be detected by the checks that follow.
      if (rc != BZ_OK) return corrupt("bzip2 data error");
      if (produced > 0) return ZipDecodeStep{produced, false};
      bool input_left = stream_.avail_in > 0 || offset_ < data_.size();
      if (!input_left) return corrupt("bzip2 stream truncated");
      if (stream_.avail_in == in_before) return corrupt("bzip2 stalled");
    }
  }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
  bz_stream stream_{};
  bool initialised_ = false;
};

class ZstdDecoder final : public ZipDecoder {
 public:
  explicit ZstdDecoder(std::string_view data) : data_(data) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Result<ZipDecodeStep, ZipError> decode(std::span<char> out) override {
    if (context_ == nullptr) {
      context_ = ZSTD_createDCtx();
      if (context_ == nullptr) return corrupt("zstd init failed");
      // This has to precede the first ZSTD_decompressStream() call. A frame that asks for a larger
      // window then makes that call return an error.
      ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    }
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    for (;;) {
      // zstd counts in size_t, so no slicing is needed: each pass describes the whole input and
      // starts at `offset_`.
      ZSTD_inBuffer input{data_.data(), data_.size(), offset_};
      std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
      bool consumed = input.pos != offset_;
      offset_ = input.pos;
      if (ZSTD_isError(rc)) return corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc));
      // Zero means that a frame is complete and fully flushed. Further frames may follow it, so
      // the entry ends only when the input is used up as well.
      if (rc == 0 && offset_ == data_.size()) return ZipDecodeStep{output.pos, true};
      if (output.pos > 0) return ZipDecodeStep{output.pos, false};
      // A non-zero result that is not an error asks for more input, and there is none left to
      // give.
      if (offset_ == data_.size() && rc != 0) return corrupt("zstd stream truncated");
      if (!consumed) return corrupt("zstd stalled");
    }
  }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
  ZSTD_DCtx* context_ = nullptr;
};

class XzDecoder final : public ZipDecoder {
 public:
  explicit XzDecoder(std::string_view data) : data_(data) {}
  // This needs no flag: LZMA_STREAM_INIT leaves the stream in a state that lzma_end() accepts even
  // if no decoder was ever set up.
  ~XzDecoder() override { lzma_end(&stream_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  Result<ZipDecodeStep, ZipError> decode(std::span<char> out) override {
    if (!initialised_) {
      if (lzma_stream_decoder(&stream_, kXzMemoryLimit, 0) != LZMA_OK) return corrupt("xz init failed");
      initialised_ = true;
      // Set only once, because liblzma advances both fields itself and they carry the read
      // position from call to call.
      stream_.next_in = reinterpret_cast<const std::uint8_t*>(data_.data());
      stream_.avail_in = data_.size();
    }
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream_.avail_out = out.size();
    for (;;) {
      std::size_t in_before = stream_.avail_in;
      // All input is handed over at once, so the decoder may be told so;
      // a truncated stream then ends in an error instead of waiting.
      lzma_ret rc = lzma_code(&stream_, LZMA_FINISH);
      std::size_t produced = out.size() - stream_.avail_out;
      if (rc == LZMA_STREAM_END) return ZipDecodeStep{produced, true};
      if (rc != LZMA_OK) return corrupt("xz decode failed");
      if (produced > 0) return ZipDecodeStep{produced, false};
      // liblzma lets a first call without progress pass as LZMA_OK and reports LZMA_BUF_ERROR only
      // on the next, so a truncated stream can end here as well as above.
      if (stream_.avail_in == in_before) return corrupt("xz stalled");
    }
  }

 private:
  std::string_view data_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
};

}  // namespace

// The cases must match those of make_zip_decoder(). ZipReader asks here before it builds a
// ZipEntryReader, whose read() uses its decoder without testing for null.
bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    case kZipMethodStored:
    case kZipMethodDeflate:
    case kZipMethodBzip2:
    case kZipMethodZstd:
    case kZipMethodXz:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<ZipDecoder> make_zip_decoder(std::uint16_t method, std::string_view compressed) {
  switch (method) {
    case kZipMethodStored:
      return std::make_unique<StoredDecoder>(compressed);
    case kZipMethodDeflate:
      return std::make_unique<DeflateDecoder>(compressed);
    case kZipMethodBzip2:
      return std::make_unique<Bzip2Decoder>(compressed);
    case kZipMethodZstd:
      return std::make_unique<ZstdDecoder>(compressed);
    case kZipMethodXz:
      return std::make_unique<XzDecoder>(compressed);
    default:
      return nullptr;
  }
}

}  // namespace ombrix
