#include "documents/package_preservation.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "documents/utf8_text.h"
#include "zip/zip_reader.h"

namespace ombrix::documents {
namespace {

constexpr std::uint64_t kMaxTotalBytes = 256ull << 20;
constexpr std::size_t kMaxDeclaredRemovedParts = 256;
constexpr std::size_t kMaxDeclaredNameChars = 512;

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string slashes(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The folder that relative targets of a relationship part start from:
// "word/" for "word/_rels/document.xml.rels", empty for the root part.
std::string source_folder(std::string_view normalized) {
  std::string lower = ascii_lowercase(normalized);
  if (!ends_with(lower, ".rels")) return {};
  std::string_view rest = normalized.substr(0, normalized.size() - 5);
  std::size_t at = rest.find("/_rels/");
  if (at == std::string_view::npos) return {};
  std::string_view after = rest.substr(at + 7);
  if (after.empty() || after == ".") return {};
  return std::string(rest.substr(0, at)) + "/";
}

// The part a root-relative path names, its "." and ".." segments resolved
// ("word/../customXml/item1.xml" is "customXml/item1.xml", as Word and
// python-docx write it). Absent when a ".." climbs above the package root or
// nothing is left.
std::optional<std::string> resolve_part_name(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty()) return std::nullopt;
  std::string name;
  for (std::string_view segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

// Every internal target of one relationship part, resolved to a part name.
DocResult<std::vector<std::string>> resolved_targets(const PackageEntry& entry) {
  std::string folder = source_folder(normalize_part_name(entry.name));
  std::string text = utf8_lossy(entry.bytes);
  std::vector<std::string> resolved;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = text.find("<Relationship", pos);
    if (start == std::string::npos) break;
    std::size_t close = text.find('>', start);
    std::string_view tag = std::string_view(text).substr(
        start, close == std::string::npos ? std::string::npos : close - start);
    pos = close == std::string::npos ? text.size() : close + 1;

    std::string_view mode = attribute_value(tag, "TargetMode").value_or("Internal");
    if (ascii_iequals(mode, "external")) continue;
    auto target_value = attribute_value(tag, "Target");
    if (!target_value) continue;
    std::string target = slashes(*target_value);
    if (contains(target, ":")) return make_err(DocStoreError::PartPreservationFailed);
    std::size_t first = target.find_first_not_of('/');
    if (first == std::string::npos) return make_err(DocStoreError::PartPreservationFailed);
    // A target that begins with "/" names a part from the package root, as
    // the packaging conventions define it; joining it to the source folder
    // would refuse sound packages.
    auto part = resolve_part_name(first > 0 ? target.substr(first) : folder + target);
    if (!part) return make_err(DocStoreError::PartPreservationFailed);
    resolved.push_back(std::move(*part));
  }
  return resolved;
}

bool declared_name_well_formed(std::string_view text) {
  if (text.empty() || count_code_points(text) > kMaxDeclaredNameChars) return false;
  if (contains(text, std::string_view("\0", 1)) || contains(text, "..") || contains(text, "\\") ||
      contains(text, ":")) {
    return false;
  }
  return text.front() != '/';
}

// Name to bytes; absent when a name repeats, which nothing can compare.
std::optional<std::map<std::string_view, std::string_view>> part_map(
    const std::vector<PackageEntry>& entries) {
  std::map<std::string_view, std::string_view> parts;
  for (const PackageEntry& entry : entries) {
    if (!parts.emplace(entry.name, entry.bytes).second) return std::nullopt;
  }
  return parts;
}

}  // namespace

DocResult<std::vector<PackageEntry>> read_package_entries(std::string_view package, const WorkPoster& poster) {
  auto reader = ZipReader::open(package);
  if (!reader) return make_err(DocStoreError::InvalidArgument);
  std::vector<std::size_t> files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    const ZipEntryInfo& info = reader->entry(i);
    if (info.is_folder()) continue;
    if (info.uncompressed_size > kMaxTotalBytes - total) return make_err(DocStoreError::InvalidArgument);
    total += info.uncompressed_size;
    files.push_back(i);
  }
  std::vector<PackageEntry> entries(files.size());
  std::vector<char> failed(files.size(), 0);
  run_in_parallel(
      files.size(),
      [&](std::size_t k) {
        const ZipEntryInfo& info = reader->entry(files[k]);
        auto content = reader->read_entry(files[k], info.uncompressed_size);
        if (!content) {
          failed[k] = 1;
          return;
        }
        entries[k] = {slashes(info.name), std::move(content).value()};
      },
      poster);
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return make_err(DocStoreError::InvalidArgument);
  return entries;
}

std::size_t main_part_index(const std::vector<PackageEntry>& entries) {
  constexpr std::string_view kMain = "word/document.xml";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == kMain) return i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ascii_iequals(entries[i].name, kMain)) return i;
  }
  return entries.size();
}

std::string normalize_part_name(std::string_view name) {
  std::string out = slashes(name);
  std::string_view view = out;
  while (view.substr(0, 2) == "./") view.remove_prefix(2);
  while (!view.empty() && view.front() == '/') view.remove_prefix(1);
  return std::string(view);
}

std::optional<std::string_view> attribute_value(std::string_view tag, std::string_view name) {
  std::size_t start = std::string_view::npos;
  for (char quote : {'"', '\''}) {
    std::string pattern = std::string(name) + "=" + quote;
    std::size_t at = tag.find(pattern);
    if (at != std::string_view::npos) {
      start = at + pattern.size();
      break;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = tag.find_first_of("\"'", start);
  return tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

DocStatus check_save_preservation(std::string_view stored_package, std::string_view new_package,
                                  const std::vector<std::string>& removed_parts) {
  auto stored = read_package_entries(stored_package);
  if (!stored) return make_err(stored.error());
  auto fresh = read_package_entries(new_package);
  if (!fresh) return make_err(fresh.error());

  std::unordered_set<std::string> stored_names;
  for (const PackageEntry& entry : *stored) stored_names.insert(normalize_part_name(entry.name));
  std::unordered_map<std::string, std::string_view> new_parts;
  for (const PackageEntry& entry : *fresh) new_parts.emplace(normalize_part_name(entry.name), entry.bytes);

  std::unordered_set<std::string> referenced;
  for (const PackageEntry& entry : *fresh) {
    if (!ends_with(ascii_lowercase(entry.name), ".rels")) continue;
    auto targets = resolved_targets(entry);
    if (!targets) return make_err(targets.error());
    for (std::string& name : *targets) {
      if (!new_parts.contains(name)) return make_err(DocStoreError::PartPreservationFailed);
      referenced.insert(std::move(name));
    }
  }

  for (const PackageEntry& entry : *stored) {
    std::string name = normalize_part_name(entry.name);
    std::string lower = ascii_lowercase(name);
    if (lower.rfind("word/embeddings/", 0) != 0 || !contains(lower, "oleobject")) continue;
    auto found = new_parts.find(name);
    if (found != new_parts.end() && found->second != entry.bytes) {
      return make_err(DocStoreError::EmbeddedObjectReadOnly);
    }
  }

  std::vector<std::string> removed;
  for (const std::string& name : stored_names) {
    if (!new_parts.contains(name)) removed.push_back(name);
  }
  if (removed_parts.empty()) {
    if (removed.empty()) return Unit{};
    return make_err(DocStoreError::PartPreservationFailed);
  }
  if (removed_parts.size() > kMaxDeclaredRemovedParts) return make_err(DocStoreError::PartPreservationFailed);
  std::unordered_set<std::string> declared;
  for (const std::string& text : removed_parts) {
    if (!declared_name_well_formed(text)) return make_err(DocStoreError::PartPreservationFailed);
    std::string name = normalize_part_name(text);
    if (!stored_names.contains(name) || !declared.insert(name).second) {
      return make_err(DocStoreError::PartPreservationFailed);
    }
  }
  for (const std::string& name : removed) {
    if (!declared.contains(name)) return make_err(DocStoreError::PartPreservationFailed);
  }
  for (const std::string& name : declared) {
    if (new_parts.contains(name) && referenced.contains(name)) {
      return make_err(DocStoreError::PartPreservationFailed);
    }
  }
  return Unit{};
}

DocResult<bool> main_part_only_changed(const std::vector<PackageEntry>& stored_entries,
                                       std::string_view new_package, const WorkPoster& poster) {
  auto fresh = read_package_entries(new_package, poster);
  if (!fresh) return make_err(fresh.error());
  auto stored = part_map(stored_entries);
  auto renewed = part_map(*fresh);
  if (!stored || !renewed) return false;
  constexpr std::string_view kMain = "word/document.xml";
  for (const auto& [name, bytes] : *stored) {
    if (name == kMain) continue;
    auto found = renewed->find(name);
    if (found == renewed->end() || found->second != bytes) return false;
  }
  for (const auto& [name, bytes] : *renewed) {
    if (name != kMain && !stored->contains(name)) return false;
  }
  return true;
}

DocResult<bool> main_part_only_changed(std::string_view stored_package, std::string_view new_package) {
  auto stored = read_package_entries(stored_package);
  if (!stored) return make_err(stored.error());
  return main_part_only_changed(*stored, new_package);
}

}  // namespace ombrix::documents
