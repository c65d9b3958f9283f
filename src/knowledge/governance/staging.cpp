/*
 * Brings source bytes into the staging folder as a snapshot and keeps two small companion files
 * beside it. The functions that build a path from a document id call is_staging_document_id first,
 * while copy_to_staging and write_staged_content take a finished path and leave that check to
 * their callers. Companions go through write_file_atomically; snapshots are created exclusively,
 * then written, flushed and closed in that order. Nothing is shared between calls, and low-level
 * failures are mapped to InvalidGrant, Storage or an engine io_failed error with a fixed text.
 */
#include "knowledge/governance/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "core/json_parse.h"
#include "core/json_writer.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

using Error = KnowledgeGovernanceError;

// Each pass of the copy loop reads, hashes and writes at most this much, so memory use does not
// grow with the source.
constexpr std::size_t kCopyBlock = 65'536;
// Well above the 255 bytes a safe name may have: a file of 300 bytes is still read and then
// refused by the name check, a far larger one is refused by the read.
constexpr std::size_t kMaxBasenameFileBytes = 4'096;
constexpr std::size_t kMaxMetaFileBytes = 65'536;

// Closes a raw descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then that number may belong to
  // another open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends the suffix as plain text, so the id "a.b" gives "a.b.meta". Replacing the extension
// would give "a.meta" and let two ids share one companion. The id must already have passed
// is_staging_document_id.
std::filesystem::path companion(const std::filesystem::path& folder, std::string_view doc_id,
                                std::string_view suffix) {
  std::string name(doc_id);
  name += suffix;
  return folder / name;
}

// Opens the source for reading without following a link at its last
// component and without blocking on a FIFO, and admits only a regular file.
std::optional<int> open_regular_source(const std::filesystem::path& source) {
  int fd;
  do {
    // O_NOCTTY keeps a terminal from becoming the controlling one before the type check can refuse
    // it, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The type is read from the open descriptor, not from the path, so the file checked is the file
  // later read even if the path is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Ownership passes to the caller, which must close the descriptor.
  return fd;
}

}  // namespace

std::string staging_meta_json(const StagingMeta& meta) {
  JsonWriter writer;
  writer.begin_object()
      .member("origin", meta.origin)
      .member("display_name", meta.display_name)
      .member("coarse_type", meta.coarse_type)
      .member("byte_length", meta.byte_length)
      .end_object();
  return writer.take();
}

std::optional<StagingMeta> parse_staging_meta(std::string_view text) {
  // The reader keeps the last of a repeated key; a repeat makes the record
  // unreadable, so keys are counted on a second pass.
  auto parsed = parse_json(text, 8);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  static constexpr std::array<std::string_view, 4> kKeys = {"origin", "display_name", "coarse_type", "byte_length"};
  for (std::string_view key : kKeys) {
    if (!object.contains(std::string(key))) return std::nullopt;
  }
  if (top_level_key_repeats(text)) return std::nullopt;

  const auto& origin = object.at("origin");
  const auto& display_name = object.at("display_name");
  const auto& coarse_type = object.at("coarse_type");
  const auto& byte_length = object.at("byte_length");
  if (!origin.is_string() || !display_name.is_string() || !coarse_type.is_string()) return std::nullopt;
  // True for 0 or 12, false for -1, 1.5 and 12.0, so the conversion below can neither wrap nor
  // lose a fraction.
  if (!byte_length.is_number_unsigned()) return std::nullopt;
  return StagingMeta{origin.get<std::string>(), display_name.get<std::string>(), coarse_type.get<std::string>(),
                     byte_length.get<std::uint64_t>()};
}

// With at most 128 bytes, the longest companion name is 137 bytes, since ".basename" adds 9. A
// ".." is refused anywhere, so "a..b" fails too, while a single dot inside an id is fine.
bool is_staging_document_id(std::string_view doc_id) {
  if (doc_id.empty() || doc_id.size() > 128) return false;
  if (doc_id == "." || doc_id.find("..") != std::string_view::npos) return false;
  for (char c : doc_id) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

bool is_safe_staging_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  // Trimming is used only as a test: " a.md" shrinks from 5 bytes to 4 and is refused, never
  // silently corrected. It runs after the UTF-8 check, so it sees well-formed text.
  if (trim_unicode_white_space(name).size() != name.size()) return false;
  if (name.empty() || name.size() > 255) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

// "Report.TXT" stays as it is, because only the comparison is in lower case; "notes.v2" becomes
// "notes.v2.md". A stem of 300 ASCII letters with ".md" is cut to 252 bytes, which with the 3 of
// the suffix makes 255.
std::string staged_content_name(std::string_view display_name) {
  constexpr std::size_t kMaxNameBytes = 255;
  const auto dot = display_name.rfind('.');
  std::string extension(dot == std::string_view::npos ? display_name : display_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool kept = extension == "md" || extension == "txt" || extension == "csv";
  // A name without a dot is its own extension ("md" stays "md").
  const bool split = kept && dot != std::string_view::npos;
  std::string_view stem = split ? display_name.substr(0, dot) : display_name;
  const std::string_view suffix = split ? display_name.substr(dot) : kept ? std::string_view() : std::string_view(".md");
  if (stem.size() + suffix.size() <= kMaxNameBytes) return std::string(stem) + std::string(suffix);
  std::size_t end = 0;
  while (end < stem.size()) {
    // A reported length of 0 counts as one byte, so the loop moves forward on malformed text as
    // well.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(stem, end), 1);
    if (end + length + suffix.size() > kMaxNameBytes) break;
    end += length;
  }
  stem = stem.substr(0, end);
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  return std::string(stem) + std::string(suffix);
}

// Without a dot the whole name is taken as the extension, so "pdf" gives "pdf" and "README" gives
// "txt".
std::string coarse_type_of_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "pdf" || extension == "docx" || extension == "xlsx" || extension == "pptx" ||
      extension == "epub" || extension == "csv") {
    return extension;
  }
  if (extension == "md" || extension == "markdown") return "md";
  return "txt";
}

GovernanceResult<std::string> copy_to_staging(FileSystem& fs, const std::filesystem::path& source,
                                              const std::filesystem::path& staged) {
  auto source_fd = open_regular_source(source);
  if (!source_fd) return make_err(Error::invalid_grant());
  // From here on every return closes the source.
  Descriptor input(*source_fd);

  auto created = fs.create_exclusive(staged, 0600);
  if (!created) return make_err(Error::storage());
  FileHandle output = std::move(created).value();

  Sha256Hasher hasher;
  std::string buffer(kCopyBlock, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // An interrupted read delivered no bytes, so the total and the hash are still right and the
      // read is simply repeated.
      if (errno == EINTR) continue;
      return make_err(Error::engine(IngestFailureCategory::IoFailed, "source read failed"));
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // The total is tested before the block is hashed or written, so the block that crosses the
    // limit never reaches the disk. A source of exactly kMaxImportBytes passes.
    if (total > kMaxImportBytes) {
      // Checked while reading, so a file that grows after any size check
      // cannot fill the disk; this copy is ours alone and is useless.
      (void)fs.close(output);
      (void)fs.remove_file(staged);
      return make_err(Error::engine(IngestFailureCategory::IoFailed, "source exceeds 200 MB"));
    }
    std::string_view block(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(block);
    if (!fs.write(output, block)) return make_err(Error::storage());
  }
  if (!fs.sync_file(output)) return make_err(Error::storage());
  if (!fs.close(output)) return make_err(Error::storage());
  (void)fs.sync_directory(staged.parent_path());
  // The hash is handed out only after the flush and the close have succeeded, so a caller holding
  // one has a complete copy. A failed folder flush does not change the result.
  return hasher.finalize_hex();
}

GovernanceStatus write_staging_basename(FileSystem& fs, const std::filesystem::path& folder,
                                        std::string_view doc_id, std::string_view base_name) {
  // The name is judged before the id, so when both are bad the caller gets InvalidGrant.
  if (!is_safe_staging_name(base_name)) return make_err(Error::invalid_grant());
  if (!is_staging_document_id(doc_id)) return make_err(Error::storage());
  if (!write_file_atomically(fs, companion(folder, doc_id, ".basename"), base_name, 0600)) {
    return make_err(Error::storage());
  }
  return Unit{};
}

GovernanceStatus write_staging_meta(FileSystem& fs, const std::filesystem::path& folder,
                                    std::string_view doc_id, const StagingMeta& meta) {
  if (!is_staging_document_id(doc_id)) return make_err(Error::storage());
  if (!write_file_atomically(fs, companion(folder, doc_id, ".meta"), staging_meta_json(meta), 0600)) {
    return make_err(Error::storage());
  }
  return Unit{};
}

GovernanceResult<std::string> read_staging_basename(FileSystem& fs, const std::filesystem::path& folder,
                                                    std::string_view doc_id) {
  if (!is_staging_document_id(doc_id)) {
    return make_err(Error::engine(IngestFailureCategory::IoFailed, "staging basename missing"));
  }
  auto bytes = fs.read_file(companion(folder, doc_id, ".basename"), kMaxBasenameFileBytes);
  if (!bytes) {
    // A file over the read limit exists but cannot hold a safe name, so it counts as invalid, not
    // as missing.
    if (bytes.error().errno_value == EFBIG) {
      return make_err(Error::engine(IngestFailureCategory::IoFailed, "staging basename invalid"));
    }
    return make_err(Error::engine(IngestFailureCategory::IoFailed, "staging basename missing"));
  }
  // The content is checked again on reading, because the file may have changed since
  // write_staging_basename accepted the name.
  if (!is_safe_staging_name(*bytes)) {
    return make_err(Error::engine(IngestFailureCategory::IoFailed, "staging basename invalid"));
  }
  return std::move(bytes).value();
}

// An absent, oversized or malformed record looks the same to the caller, who must be able to go on
// without it.
std::optional<StagingMeta> read_staging_meta(FileSystem& fs, const std::filesystem::path& folder,
                                             std::string_view doc_id) {
  if (!is_staging_document_id(doc_id)) return std::nullopt;
  auto bytes = fs.read_file(companion(folder, doc_id, ".meta"), kMaxMetaFileBytes);
  if (!bytes) return std::nullopt;
  return parse_staging_meta(*bytes);
}

void remove_staged_files(FileSystem& fs, const std::filesystem::path& folder, std::string_view doc_id) {
  // Without this check an id such as "." or one holding a slash would aim the removals at
  // something other than this document's files.
  if (!is_staging_document_id(doc_id)) return;
  (void)fs.remove_file(folder / std::string(doc_id));
  (void)fs.remove_file(companion(folder, doc_id, ".basename"));
  (void)fs.remove_file(companion(folder, doc_id, ".meta"));
}

GovernanceStatus fsync_path(const std::filesystem::path& path) {
  int fd;
  do {
    // Without O_CREAT a missing file is an error. Opening for writing also makes a folder fail, so
    // this cannot be used to flush one.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_err(Error::storage());
  Descriptor file(fd);
  if (::fsync(file.get()) != 0) return make_err(Error::storage());
  return Unit{};
}

// Follows the same order as copy_to_staging, but the bytes are already in memory: there is one
// write, no hash and no size limit here. An existing file at the path gives Storage and is not
// overwritten.
GovernanceStatus write_staged_content(FileSystem& fs, const std::filesystem::path& staged,
                                      std::string_view bytes) {
  auto created = fs.create_exclusive(staged, 0600);
  if (!created) return make_err(Error::storage());
  FileHandle output = std::move(created).value();
  if (!fs.write(output, bytes)) return make_err(Error::storage());
  if (!fs.sync_file(output)) return make_err(Error::storage());
  if (!fs.close(output)) return make_err(Error::storage());
  (void)fs.sync_directory(staged.parent_path());
  return Unit{};
}

}  // namespace ombrix::knowledge
