/*
 * Reads named parts out of a ZIP package under size and inflation limits, and follows the
 * relationship parts that link one part to another. Opening a package indexes its directory by
 * name; a read then looks the name up, checks the declared sizes, inflates the part and adds its
 * length to the running total. Relationship lookups go through the same read, so they draw on the
 * same budget, and their targets come back as names that can be read in turn. The counters only
 * grow, so whether a read succeeds depends on the reads before it.
 */
#include "knowledge/ingest/convert/package_reader.h"

#include <algorithm>
#include <vector>

#include "core/work_stop.h"
#include "knowledge/ingest/convert/formats.h"
#include "ooxml/encrypted_package.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

// Gathers the internal relationships of one part in a single pass. An element without an Id or a
// Target is skipped rather than failing the whole part.
class RelationshipCollector final : public ooxml::XmlHandler {
 public:
  RelationshipCollector(std::string part) : part_(std::move(part)) {}

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (path.current() != "Relationship") return;
    auto id = ooxml::read_attribute(attributes, "Id");
    auto target = ooxml::read_attribute(attributes, "Target");
    if (!id || !target) return;
    // A missing TargetMode compares unequal here, so the relationship counts as internal.
    if (ooxml::read_attribute(attributes, "TargetMode") == "External") return;
    const std::string resolved = resolve_part_name(part_, *target);
    // The map keeps the first target when an Id is repeated, while the list below keeps every
    // entry in document order for lookups by type.
    by_id.emplace(*id, resolved);
    ordered.emplace_back(ooxml::read_attribute(attributes, "Type").value_or(""), resolved);
  }

  std::map<std::string, std::string> by_id;
  std::vector<std::pair<std::string, std::string>> ordered;  // type, target

 private:
  std::string part_;
};

// Turns each "%" followed by two hex digits into one byte, so "a%20b" gives "a b" (2 * 16 + 0 =
// 32). A "%" without two hex digits after it is kept as it stands, and decoded output is not
// decoded again: "%2541" gives "%41".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The message carries the shortened name, the refusal's subject the full one.
ConvertError over_budget(std::string_view name, std::uint64_t limit) {
  return ConvertError{"package part " + shortened(name) + " is larger than the read budget of " +
                          std::to_string(limit) + " bytes",
                      std::nullopt,
                      {.kind = RefusalKind::PartOverBudget, .subject = std::string(name), .limit = limit}};
}

}  // namespace

std::string shortened(std::string_view name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  return std::string(name.substr(0, kShown)) + "... (" + std::to_string(name.size()) + " bytes)";
}

// The reader's own text goes into the message in every case; only the refusal kind varies. A bound
// hit by the handler is taken first, because the reader's error text is classified only when no
// such bound was given.
ConvertError xml_part_refusal(std::string_view what, const std::string& reader_error,
                              std::optional<RefusalKind> stopped) {
  ConvertError error{std::string(what) + " is malformed: " + reader_error};
  if (stopped) {
    error.refusal.kind = *stopped;
    return error;
  }
  switch (ooxml::xml_error_kind(reader_error)) {
    case ooxml::XmlErrorKind::DoctypeDeclared: error.refusal.kind = RefusalKind::DoctypeDeclared; break;
    case ooxml::XmlErrorKind::NestedTooDeep:
      error.refusal = {.kind = RefusalKind::NestedTooDeep, .limit = ooxml::kMaxXmlDepth};
      break;
    case ooxml::XmlErrorKind::Other: error.refusal.kind = RefusalKind::MalformedXml; break;
  }
  return error;
}

std::string resolve_part_name(std::string_view source_part, std::string_view target) {
  // The fragment is cut before decoding, so an encoded "%23" stays part of the name. Decoding
  // comes before the split, so encoded slashes and dots count as separators and dot segments too.
  std::string decoded = percent_decoded(target.substr(0, target.find('#')));
  std::vector<std::string> segments;
  auto push_path = [&](std::string_view path) {
    std::size_t start = 0;
    // An end without a slash sets the start to one past the size, which ends the loop. Empty
    // segments from doubled, leading or trailing slashes are dropped.
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view segment = path.substr(start, slash - start);
      start = slash + 1;
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        // From "ppt/slides/slide1.xml", the target "../media/a.png" starts with ppt and slides,
        // drops slides and gives "ppt/media/a.png". A ".." with nothing left to drop is ignored,
        // so a name cannot climb above the package root.
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.emplace_back(segment);
    }
  };
  if (decoded.empty() || decoded[0] != '/') {
    const auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
  }
  push_path(decoded);
  std::string joined;
  for (const auto& segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

Result<PackageReader, ConvertError> PackageReader::open(std::string_view bytes, const ConverterLimits& limits) {
  auto zip = ZipReader::open(bytes);
  // Asked only after the ZIP open has failed, since a password-protected Office file is a compound
  // file and not a ZIP archive.
  if (!zip && ooxml::is_encrypted_office_package(bytes)) {
    return make_err(refused(RefusalKind::Encrypted, "the document is encrypted with a password"));
  }
  if (!zip) return make_err(refused(RefusalKind::NotZip, "not a readable ZIP package: " + zip.error().detail));
  return PackageReader(std::move(zip).value(), limits);
}

PackageReader::PackageReader(ZipReader zip, ConverterLimits limits) : zip_(std::move(zip)), limits_(limits) {
  first_of_name_.reserve(zip_.entry_count());
  // Emplace leaves an existing key alone, so the first of several entries with one name wins. The
  // keys must be taken from the member and not from the constructor's argument, which has been
  // moved from by now.
  for (std::size_t i = 0; i < zip_.entry_count(); ++i) first_of_name_.emplace(zip_.entry(i).name, i);
}

Status<ConvertError> PackageReader::check_declared_budget(const ZipEntryInfo& entry, std::uint64_t limit) const {
  // Refused on the directory's word before a byte is inflated; the inflater
  // then never yields more than that word, so the checks hold while it runs.
  if (entry.uncompressed_size > limit) return make_err(over_budget(entry.name, limit));
  // Both conditions must hold, so small parts may compress very well. With a ratio limit of 100
  // and sizes above the floor, 1,000 bytes declared as 100,000 are refused, while 99,999 pass
  // because the integer division gives 99. The maximum with 1 avoids dividing by a declared
  // compressed size of zero.
  if (entry.method != kZipMethodStored && entry.uncompressed_size > limits_.ratio_floor_bytes &&
      entry.uncompressed_size / std::max<std::uint64_t>(entry.compressed_size, 1) >= limits_.max_part_ratio) {
    return make_err(ConvertError{"package part " + shortened(entry.name) + " inflates " +
                                     std::to_string(entry.compressed_size) + " bytes to " +
                                     std::to_string(entry.uncompressed_size) + ", an archive bomb",
                                 std::nullopt,
                                 {.kind = RefusalKind::PartInflatesTooFar,
                                  .subject = entry.name,
                                  .size = entry.uncompressed_size,
                                  .compressed = entry.compressed_size}});
  }
  return Unit{};
}

Status<ConvertError> PackageReader::check_package_ratio(const ZipEntryInfo& entry) {
  // Stored parts do not inflate, and counting them would pull down the ratio of the compressed
  // ones.
  if (entry.method == kZipMethodStored) return Unit{};
  // Counted before the check and before inflation, so a part stays in the totals even when its
  // read then fails, and a part read twice counts twice.
  inflating_total_ += entry.uncompressed_size;
  compressed_total_ += entry.compressed_size;
  if (inflating_total_ > limits_.ratio_floor_bytes &&
      inflating_total_ / std::max<std::uint64_t>(compressed_total_, 1) >= limits_.max_part_ratio) {
    return make_err(ConvertError{"the parts read so far inflate " + std::to_string(compressed_total_) + " bytes to " +
                                     std::to_string(inflating_total_) + ", an archive bomb",
                                 std::nullopt,
                                 {.kind = RefusalKind::PackageInflatesTooFar,
                                  .size = inflating_total_,
                                  .compressed = compressed_total_}});
  }
  return Unit{};
}

Result<std::optional<std::string>, ConvertError> PackageReader::read(std::string_view name) {
  // Every converter reads its parts here, one after another.
  if (work_stop_requested()) return make_err(ConvertError{"the conversion was stopped"});
  const auto found = first_of_name_.find(name);
  if (found != first_of_name_.end()) {
    const std::size_t i = found->second;
    const ZipEntryInfo& entry = zip_.entry(i);
    if (entry.is_folder()) return std::optional<std::string>();
    if (bytes_read_ >= limits_.max_package_bytes) {
      return make_err(refused(RefusalKind::PackageOverBudget, "package parts exceed the read budget"));
    }
    // The budget check above must come first, as it keeps this subtraction from wrapping below
    // zero. With a part cap of 50, a total cap of 100 and 90 bytes already read, the limit is 10.
    const std::uint64_t limit = std::min(limits_.max_part_bytes, limits_.max_package_bytes - bytes_read_);
    if (auto declared = check_declared_budget(entry, limit); !declared) return make_err(std::move(declared).error());
    if (auto together = check_package_ratio(entry); !together) return make_err(std::move(together).error());
    auto content = zip_.read_entry(i, limit);
    if (!content) {
      // Running into the limit during inflation gives the same refusal as a declared size beyond
      // it.
      if (content.error().kind == ZipErrorKind::LimitExceeded) return make_err(over_budget(name, limit));
      return make_err(ConvertError{"package part " + shortened(name) + " cannot be read: " + content.error().detail});
    }
    bytes_read_ += content->size();
    return std::optional<std::string>(std::move(content).value());
  }
  return std::optional<std::string>();
}

// For "word/document.xml" this reads "word/_rels/document.xml.rels". A part without a
// relationships member gives an empty map and no error.
Result<std::map<std::string, std::string>, ConvertError> PackageReader::relationships(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  const std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  auto text = read(folder + "_rels/" + file + ".rels");
  if (!text) return make_err(std::move(text).error());
  if (!*text) return std::map<std::string, std::string>();
  RelationshipCollector collector{std::string(part)};
  auto read_result = ooxml::read_xml_stream(**text, collector);
  if (!read_result) return make_err(xml_part_refusal("relationships of " + shortened(part), read_result.error(), {}));
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(collector.by_id);
}

Result<std::optional<std::string>, ConvertError> PackageReader::relationship_of_type(std::string_view part,
                                                                                    std::string_view type_suffix) {
  const auto slash = part.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  // An empty part name gives "_rels/.rels", the relationships of the package itself.
  const std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  auto text = read(folder + "_rels/" + file + ".rels");
  if (!text) return make_err(std::move(text).error());
  if (!*text) return std::optional<std::string>();
  RelationshipCollector collector{std::string(part)};
  auto read_result = ooxml::read_xml_stream(**text, collector);
  if (!read_result) return make_err(xml_part_refusal("relationships of " + shortened(part), read_result.error(), {}));
  // The list is searched rather than the map, whose order by Id would lose which relationship came
  // first.
  for (const auto& [type, target] : collector.ordered) {
    if (std::string_view(type).ends_with(type_suffix)) return std::optional<std::string>(target);
  }
  return std::optional<std::string>();
}

}  // namespace ombrix::knowledge::convert
