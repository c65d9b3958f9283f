/*
 * Picks display names by probing the store, and reads a picked import file into memory. In
 * choose_import_name a requested name goes straight to choose_unique_name, a missing one is
 * replaced by the file's stem, and default names are the last resort of both paths.
 * creation_name_candidates builds its list without asking the store, so its caller does the
 * trying. A store error ends a search at once instead of counting as a free or a taken name.
 */
#include "documents/document_naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_system.h"
#include "core/utf8.h"
#include "documents/documents_messages.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDisplayNameChars = 100;
constexpr int kMaxNameNumber = 999;
constexpr std::string_view kDefaultNamePrefix = user_message(DocumentsMessageKey::untitled_document_prefix);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, byte_offset_of_scalar(text, count)));
}

std::string numbered_variant(const std::string& base, int n) {
  // The base is cut, not the suffix, so the result keeps to 100 code points: for n = 2 the suffix
  // " (2)" takes 4 and leaves 96 for the base; for n = 999 it takes 6 and leaves 94.
  const std::string suffix = " (" + std::to_string(n) + ")";
  return first_chars(base, kMaxDisplayNameChars - count_code_points(suffix)) + suffix;
}

std::string default_name(int n) { return std::string(kDefaultNamePrefix) + std::to_string(n); }

std::string import_base_name(const fs::path& path) {
  std::string stem = path.stem().string();
  // Checked before the cut, because first_chars counts scalar values and needs valid UTF-8.
  if (stem.empty() || !is_valid_utf8(stem)) stem = user_message(DocumentsMessageKey::document_default_name);
  return first_chars(stem, kMaxDisplayNameChars);
}

}  // namespace

DocResult<std::string> choose_default_name(DocumentStore& store) {
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    auto taken = store.display_name_exists(default_name(n));
    if (!taken) return make_err(taken.error());
    if (!*taken) return default_name(n);
  }
  return make_err(DocStoreError::InvalidArgument);
}

DocResult<std::string> choose_unique_name(DocumentStore& store, const std::string& base) {
  if (auto valid = validate_display_name(base); !valid) return make_err(valid.error());
  auto taken = store.display_name_exists(base);
  if (!taken) return make_err(taken.error());
  if (!*taken) return base;
  for (int n = 2; n <= kMaxNameNumber; ++n) {
    const std::string candidate = numbered_variant(base, n);
    if (auto valid = validate_display_name(candidate); !valid) return make_err(valid.error());
    taken = store.display_name_exists(candidate);
    if (!taken) return make_err(taken.error());
    if (!*taken) return candidate;
  }
  return choose_default_name(store);
}

std::vector<std::string> creation_name_candidates(const std::optional<std::string>& requested) {
  std::vector<std::string> candidates;
  if (requested) {
    candidates.push_back(*requested);
    for (int n = 2; n <= kMaxNameNumber; ++n) candidates.push_back(numbered_variant(*requested, n));
  } else {
    for (int n = 1; n <= kMaxNameNumber; ++n) candidates.push_back(default_name(n));
  }
  return candidates;
}

DocResult<std::string> choose_import_name(DocumentStore& store, const std::optional<std::string>& requested,
                                          const fs::path& picked) {
  if (requested) return choose_unique_name(store, *requested);
  const std::string base = import_base_name(picked);
  // A stem can be valid UTF-8 and still break the display name rules. It then gives way to a
  // default name, whereas a requested name that breaks them is an error.
  if (validate_display_name(base)) return choose_unique_name(store, base);
  return choose_default_name(store);
}

Result<std::string, int> read_import_file(const fs::path& path) {
  const std::size_t limit = std::size_t(kMaxDocxBytes) + 1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(errno);
  const FileHandle file(fd, path);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return make_err(EINVAL);
  std::string bytes;
  char block[65536];
  while (bytes.size() < limit) {
    // The last read is clipped so that bytes never grows past limit. An interrupted read is
    // retried, and a read of zero bytes is the end of the file.
    ssize_t got = ::read(file.fd(), block, std::min(sizeof block, limit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_err(errno);
    if (got == 0) break;
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace ombrix::documents
