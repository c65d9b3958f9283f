#include "documents/package_scan.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "zip/zip_reader.h"
#include "core/markup_scan.h"
#include "documents/capability_evidence.h"
#include "documents/utf8_text.h"
#include "ooxml/encrypted_package.h"

namespace ombrix::documents {
namespace {

constexpr std::string_view kOleSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string part_name_of(std::string_view stored_name) {
  std::string name(stored_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::string_view strip_dot_slash(std::string_view name) {
  while (starts_with(name, "./")) name.remove_prefix(2);
  return name;
}

enum class PartKind { Other, Xml, Relationships };

PartKind part_kind(std::string_view part_name) {
  std::size_t dot = part_name.rfind('.');
  if (dot == std::string_view::npos) return PartKind::Other;
  std::string_view extension = part_name.substr(dot + 1);
  if (ascii_iequals(extension, "xml")) return PartKind::Xml;
  if (ascii_iequals(extension, "rels")) return PartKind::Relationships;
  return PartKind::Other;
}

// The extension of the last path component; a component whose only "." is
// its first character has none.
std::string_view file_extension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

bool unsafe_name(std::string_view stored_name, std::string_view part_name) {
  return contains(part_name, std::string_view("\0", 1)) || contains(part_name, "..") ||
         starts_with(part_name, "/") || contains(part_name, ":") || contains(stored_name, "\\");
}

// The attribute TargetMode with the value External, in either kind of
// quotes. White space around "=" is allowed by XML, so it is allowed here
// too: otherwise a spaced attribute would slip past as an internal target.
bool has_external_target_mode(std::string_view lower) {
  constexpr std::string_view kName = "targetmode";
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t at = lower.find(kName); at != std::string_view::npos;
       at = lower.find(kName, at + 1)) {
    std::size_t pos = at + kName.size();
    while (pos < lower.size() && is_space(lower[pos])) ++pos;
    if (pos >= lower.size() || lower[pos] != '=') continue;
    ++pos;
    while (pos < lower.size() && is_space(lower[pos])) ++pos;
    if (pos >= lower.size() || (lower[pos] != '"' && lower[pos] != '\'')) continue;
    char quote = lower[pos];
    if (lower.substr(pos + 1, 9) == std::string("external") + quote) return true;
  }
  return false;
}

struct Flags {
  // The first finding behind each of the four Unsupported flags.
  PackageFinding active_content_by;
  PackageFinding external_target_by;
  PackageFinding unknown_content_type_by;
  PackageFinding alternative_chunk_by;
  bool content_types = false;
  bool root_relationships = false;
  bool main_document = false;
  bool active_content = false;
  bool external_target = false;
  bool unknown_content_type = false;
  bool alternative_chunk = false;
  bool images = false;
  bool drawing = false;
  bool charts = false;
  bool styles = false;
  bool headers_footers = false;
  bool comments_revisions = false;
  bool formulas_ink = false;
};

void note_first(PackageFinding& slot, PackageFindingKind kind, std::string_view subject) {
  if (slot.kind == PackageFindingKind::None) slot = PackageFinding{.kind = kind, .subject = std::string(subject)};
}

void flag_by_name(std::string_view part_name, Flags& flags) {
  if (part_name == "_rels/.rels") flags.root_relationships = true;
  if (part_name == "word/document.xml") flags.main_document = true;
  if (part_name == "[Content_Types].xml") flags.content_types = true;

  std::string lower = ascii_lowercase(part_name);
  std::string_view extension = file_extension(lower);
  if (contains(lower, "vbaproject") || contains(lower, "word/activex") || extension == "exe" ||
      extension == "dll" || extension == "bat") {
    flags.active_content = true;
    note_first(flags.active_content_by, PackageFindingKind::ActiveContent, part_name);
  }
}

bool is_name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

// The main part's feature tests name elements: "<w:ins" must not match
// "<w:instrText", a field code. One pass visits every "<" once, so a large
// main part costs one scan, not one per element name.
void flag_main_part_elements(std::string_view text, Flags& flags) {
  struct Needle {
    std::string_view tag;
    bool Flags::*flag;
  };
  static constexpr Needle kNeedles[] = {
      {"<w:drawing", &Flags::drawing},
      {"<c:chart", &Flags::charts},
      {"<w:headerReference", &Flags::headers_footers},
      {"<w:footerReference", &Flags::headers_footers},
      {"<w:ins", &Flags::comments_revisions},
      {"<w:del", &Flags::comments_revisions},
      {"<m:oMath", &Flags::formulas_ink},
      {"<a:ink", &Flags::formulas_ink},
      {"<w14:ink", &Flags::formulas_ink},
      {"<w:altChunk", &Flags::alternative_chunk},
  };
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at);
    for (const Needle& needle : kNeedles) {
      if (!starts_with(rest, needle.tag)) continue;
      if (rest.size() == needle.tag.size() || is_name_end(rest[needle.tag.size()])) flags.*needle.flag = true;
    }
  }
}

// ASCII case-insensitive search for lower-case ASCII needles that share
// their first letter, without copying the text. The next hit of each case
// of that letter is kept, so the text is read once.
bool contains_ignoring_case(std::string_view text, std::initializer_list<std::string_view> needles) {
  const char lower = needles.begin()->front();
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
  std::size_t next_lower = text.find(lower);
  std::size_t next_upper = upper == lower ? std::string_view::npos : text.find(upper);
  for (;;) {
    std::size_t at = std::min(next_lower, next_upper);
    if (at == std::string_view::npos) return false;
    std::string_view rest = text.substr(at);
    for (std::string_view needle : needles) {
      if (needle.size() <= rest.size() && ascii_iequals(rest.substr(0, needle.size()), needle)) return true;
    }
    if (at == next_lower) next_lower = text.find(lower, at + 1);
    if (at == next_upper) next_upper = text.find(upper, at + 1);
  }
}

// Document type and entity declarations both begin "<!", so one pass over
// the "<" characters finds either.
bool has_declaration(std::string_view text) {
  for (std::size_t at = text.find("<!"); at != std::string_view::npos; at = text.find("<!", at + 2)) {
    std::string_view rest = text.substr(at);
    if (rest.size() >= 9 && ascii_iequals(rest.substr(0, 9), "<!doctype")) return true;
    if (rest.size() >= 8 && ascii_iequals(rest.substr(0, 8), "<!entity")) return true;
  }
  return false;
}

// Whether the part's elements nest deeper than `limit`, counted from its
// tags in one pass, so that no later reader meets a part deeper than it
// was made for.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    const std::size_t end = markup_construct_end(text, at);
    if (end == std::string_view::npos) return false;
    const char kind = at + 1 < text.size() ? text[at + 1] : '\0';
    if (kind == '/') {
      if (depth > 0) --depth;
    } else if (kind != '!' && kind != '?' && text[end - 2] != '/' && ++depth > limit) {
      return true;
    }
    at = end;
  }
  return false;
}

// The value of attribute `name` (lower case) in one tag of the lower-cased
// text, as its offsets, so that the stored text gives it as written.
std::optional<std::pair<std::size_t, std::size_t>> attribute_span(std::string_view lower_tag, std::string_view name) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t at = lower_tag.find(name); at != std::string_view::npos; at = lower_tag.find(name, at + 1)) {
    if (at == 0 || !is_space(lower_tag[at - 1])) continue;
    std::size_t pos = at + name.size();
    while (pos < lower_tag.size() && is_space(lower_tag[pos])) ++pos;
    if (pos >= lower_tag.size() || lower_tag[pos] != '=') continue;
    ++pos;
    while (pos < lower_tag.size() && is_space(lower_tag[pos])) ++pos;
    if (pos >= lower_tag.size() || (lower_tag[pos] != '"' && lower_tag[pos] != '\'')) continue;
    const std::size_t close = lower_tag.find(lower_tag[pos], pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{pos + 1, close - pos - 1};
  }
  return std::nullopt;
}

// Which external relationship of a part the scan refused it for, told by
// the relationship's type and target: the first external one that is not a
// web hyperlink. The part name when none stands alone as the cause (the
// verdict judges the part's text as a whole).
PackageFinding external_target_finding(std::string_view part_name, std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  for (std::size_t at = lower.find("<relationship"); at != std::string::npos; at = lower.find("<relationship", at)) {
    const std::size_t end = markup_construct_end(lower, at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at, end - at);
    const std::size_t tag_at = at;
    at = end;
    const auto mode = attribute_span(tag, "targetmode");
    if (!mode || tag.substr(mode->first, mode->second) != "external") continue;
    const auto type_span = attribute_span(tag, "type");
    const auto target_span = attribute_span(tag, "target");
    const std::string_view type = type_span ? tag.substr(type_span->first, type_span->second) : std::string_view();
    const std::string_view target_lower =
        target_span ? tag.substr(target_span->first, target_span->second) : std::string_view();
    const std::string_view target =
        target_span ? text.substr(tag_at + target_span->first, target_span->second) : std::string_view();
    const bool local_file = target_lower.starts_with("file:") || contains(target_lower, "\\\\");
    PackageFindingKind kind = PackageFindingKind::ExternalTarget;
    if (type.ends_with("/attachedtemplate")) {
      kind = PackageFindingKind::ExternalTemplate;
    } else if (type.ends_with("/mailmergesource") || type.ends_with("/recipientdata") ||
               type.ends_with("/mailmergeheadersource")) {
      kind = PackageFindingKind::MailMergeSource;
    } else if (type.ends_with("/hyperlink")) {
      if (!local_file) continue;
      kind = PackageFindingKind::FileLink;
    } else if (local_file) {
      kind = PackageFindingKind::FileLink;
    }
    return PackageFinding{.kind = kind, .subject = std::string(target)};
  }
  return PackageFinding{.kind = PackageFindingKind::ExternalTarget, .subject = std::string(part_name)};
}

void flag_by_content(std::string_view part_name, PartKind kind, std::string_view text,
                     Flags& flags) {
  if (part_name == "[Content_Types].xml" && content_types_declare_active_content(text)) {
    flags.active_content = true;
    note_first(flags.active_content_by, PackageFindingKind::ActiveContent, part_name);
  }
  if (kind == PartKind::Relationships) {
    switch (classify_relationship_part(text)) {
      case RelationshipVerdict::ActiveContent:
        flags.active_content = true;
        note_first(flags.active_content_by, PackageFindingKind::ActiveContent, part_name);
        break;
      case RelationshipVerdict::ExternalTarget:
        flags.external_target = true;
        if (flags.external_target_by.kind == PackageFindingKind::None) {
          flags.external_target_by = external_target_finding(part_name, text);
        }
        break;
      case RelationshipVerdict::UnknownContentType:
        flags.unknown_content_type = true;
        note_first(flags.unknown_content_type_by, PackageFindingKind::UnknownContentType, part_name);
        break;
      case RelationshipVerdict::EmbeddedObject:
      case RelationshipVerdict::None: break;
    }
  }
  if (part_name == "word/styles.xml" && contains(text, "w:styleId=\"Brisko")) flags.styles = true;
  if (part_name == "word/document.xml") {
    flag_main_part_elements(text, flags);
    if (flags.alternative_chunk) note_first(flags.alternative_chunk_by, PackageFindingKind::AlternativeChunk, part_name);
  }
}

void flag_features_by_name(std::string_view part_name, Flags& flags) {
  if (starts_with(part_name, "word/header") || starts_with(part_name, "word/footer")) {
    flags.headers_footers = true;
  }
  if (part_name == "word/comments.xml") flags.comments_revisions = true;
  if (starts_with(part_name, "word/media/")) flags.images = true;
  if (starts_with(part_name, "word/charts/")) flags.charts = true;
}

PackageVerdict decide(const Flags& flags) {
  const std::pair<bool, const PackageFinding*> unsupported[] = {
      {flags.active_content, &flags.active_content_by},
      {flags.external_target, &flags.external_target_by},
      {flags.unknown_content_type, &flags.unknown_content_type_by},
      {flags.alternative_chunk, &flags.alternative_chunk_by},
  };
  for (const auto& [set, finding] : unsupported) {
    if (set) return PackageVerdict{PackageClass::Unsupported, *finding};
  }
  const std::pair<bool, std::string_view> features[] = {
      {flags.images, "images"},
      {flags.drawing, "drawing"},
      {flags.charts, "charts"},
      {flags.styles, "styles"},
      {flags.headers_footers, "headers-footers"},
      {flags.comments_revisions, "comments-revisions"},
      {flags.formulas_ink, "formulas-ink"},
  };
  for (const auto& [set, category] : features) {
    if (set && capability_read_only_preserved(category)) return PackageVerdict{PackageClass::ReadOnlyPreserved, {}};
  }
  if (capability_supported("paragraphs") || capability_supported("tables")) {
    return PackageVerdict{PackageClass::Supported, {}};
  }
  return PackageVerdict{PackageClass::Unsupported, {}};
}

PackageFinding finding(PackageFindingKind kind, std::string_view subject = {}) {
  return PackageFinding{.kind = kind, .subject = std::string(subject)};
}

PackageFinding limit_finding(PackageFindingKind kind, std::uint64_t limit, std::string_view subject = {}) {
  return PackageFinding{.kind = kind, .subject = std::string(subject), .limit = limit};
}

bool inflates_too_far(std::uint64_t compressed, std::uint64_t inflated) {
  return compressed != 0 && inflated > kRatioFloorBytes && inflated / compressed > kMaxCompressionRatio;
}

}  // namespace

DocStatus PackageEntryCheck::check(const ZipReader& reader, std::size_t index) {
  if (auto inspected = inspect(reader, index); !inspected) return make_err(DocStoreError::InvalidArgument);
  return Unit{};
}

Result<Unit, PackageFinding> PackageEntryCheck::inspect(const ZipReader& reader, std::size_t index) {
  const ZipEntryInfo& entry = reader.entry(index);
  if (!reader.open_entry(index)) return make_err(finding(PackageFindingKind::DamagedEntry, entry.name));
  std::string part_name = part_name_of(entry.name);
  if (unsafe_name(entry.name, part_name)) return make_err(finding(PackageFindingKind::UnsafePartName, entry.name));
  if (entry.encrypted()) return make_err(finding(PackageFindingKind::EncryptedEntry, entry.name));
  if ((entry.unix_mode() & 0xF000u) == 0xA000u) return make_err(finding(PackageFindingKind::SymbolicLink, entry.name));
  // Part names are equal regardless of ASCII letter case: two entries that
  // differ only in case would let one reader take the part another checked.
  if (!seen_.insert(ascii_lowercase(strip_dot_slash(part_name))).second) {
    return make_err(finding(PackageFindingKind::DuplicatePartName, entry.name));
  }
  return Unit{};
}

DocStatus check_package_entries(const ZipReader& reader) {
  PackageEntryCheck check;
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    if (auto checked = check.check(reader, i); !checked) return make_err(checked.error());
  }
  return Unit{};
}

bool content_types_declare_active_content(std::string_view text) {
  std::string lower = ascii_lowercase(text);
  return contains(lower, "macroenabled") || contains(lower, "vbaproject") || contains(lower, "activex");
}

RelationshipVerdict classify_relationship_part(std::string_view text) {
  std::string lower = ascii_lowercase(text);
  if (contains(lower, "vbaproject") || contains(lower, "activex")) {
    return RelationshipVerdict::ActiveContent;
  }
  if (contains(lower, "oleobject") || contains(lower, "/ole")) return RelationshipVerdict::EmbeddedObject;
  if (has_external_target_mode(lower)) {
    bool web_hyperlink = contains(lower, "/relationships/hyperlink") && !contains(lower, "file:") &&
                         !contains(lower, "\\\\");
    return web_hyperlink ? RelationshipVerdict::None : RelationshipVerdict::ExternalTarget;
  }
  if (contains(lower, "contenttype") && contains(lower, "unknown")) {
    return RelationshipVerdict::UnknownContentType;
  }
  return RelationshipVerdict::None;
}

DocStoreError package_finding_error(PackageFindingKind kind) {
  using K = PackageFindingKind;
  switch (kind) {
    case K::PackageTooLarge:
    case K::TooManyEntries:
    case K::DeclaredTotalTooLarge:
    case K::PartTooLarge: return DocStoreError::PayloadTooLarge;
    case K::PartInflatesTooFar:
    case K::PackageInflatesTooFar: return DocStoreError::InflationRatioExceeded;
    case K::NestingTooDeep: return DocStoreError::NestingTooDeep;
    case K::TooShort:
    case K::NotZip: return DocStoreError::UnrecognizedFormat;
    case K::LegacyBinary:
    case K::EncryptedPackage: return DocStoreError::LegacyBinaryFormat;
    default: return DocStoreError::InvalidArgument;
  }
}

Result<PackageVerdict, PackageFinding> inspect_docx_package(std::string_view package) {
  using K = PackageFindingKind;
  if (package.size() > kMaxPackageBytes) return make_err(limit_finding(K::PackageTooLarge, kMaxPackageBytes));
  if (package.size() < 4) return make_err(finding(K::TooShort));
  if (package.size() >= 8 && package.substr(0, 8) == kOleSignature) {
    return make_err(finding(ooxml::is_encrypted_office_package(package) ? K::EncryptedPackage : K::LegacyBinary));
  }
  if (package.substr(0, 2) != "PK") return make_err(finding(K::NotZip));
  auto reader = ZipReader::open(package);
  if (!reader) return make_err(finding(K::DamagedArchive));
  if (reader->entry_count() > kMaxPackageEntries) return make_err(limit_finding(K::TooManyEntries, kMaxPackageEntries));

  Flags flags;
  PackageEntryCheck entry_check;
  std::uint64_t declared_total = 0;
  // What the entries that declare a compressed size inflate to together,
  // from how much: many parts each under the floor are judged as one.
  std::uint64_t inflating_total = 0;
  std::uint64_t compressed_total = 0;
  auto saturating_add = [](std::uint64_t total, std::uint64_t more) {
    return more > UINT64_MAX - total ? UINT64_MAX : total + more;
  };
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    const ZipEntryInfo& entry = reader->entry(i);
    if (auto checked = entry_check.inspect(*reader, i); !checked) return make_err(std::move(checked).error());
    std::string part_name = part_name_of(entry.name);
    PartKind kind = part_kind(part_name);
    const bool bomb = inflates_too_far(entry.compressed_size, entry.uncompressed_size);
    const PackageFinding bomb_finding{.kind = K::PartInflatesTooFar,
                                      .subject = entry.name,
                                      .compressed = entry.compressed_size,
                                      .inflated = entry.uncompressed_size};
    // Judged before the total, so that a bomb kept as a picture is named
    // with its figures rather than as a package too large.
    if (kind == PartKind::Other && entry.uncompressed_size > kMaxMediaPartBytes) {
      return make_err(bomb ? bomb_finding : limit_finding(K::PartTooLarge, kMaxMediaPartBytes, entry.name));
    }
    declared_total = saturating_add(declared_total, entry.uncompressed_size);
    if (declared_total > kMaxDeclaredTotalBytes) {
      return make_err(limit_finding(K::DeclaredTotalTooLarge, kMaxDeclaredTotalBytes));
    }
    if (kind == PartKind::Other) {
      flag_by_name(part_name, flags);
      flag_features_by_name(part_name, flags);
      continue;
    }
    if (entry.compressed_size != 0) {
      inflating_total = saturating_add(inflating_total, entry.uncompressed_size);
      compressed_total = saturating_add(compressed_total, entry.compressed_size);
    }
    if (!bomb && inflates_too_far(compressed_total, inflating_total)) {
      return make_err(PackageFinding{
          .kind = K::PackageInflatesTooFar, .compressed = compressed_total, .inflated = inflating_total});
    }
    std::uint64_t limit = kind == PartKind::Xml ? kMaxXmlPartBytes : kMaxRelationshipPartBytes;
    if (entry.uncompressed_size > limit) return make_err(limit_finding(K::PartTooLarge, limit, entry.name));
    flag_by_name(part_name, flags);
    auto content = reader->read_entry(i, limit);
    if (!content) {
      // Only more bytes than the limit make a part too large; one that
      // inflates past its own (smaller) declaration is damaged.
      if (content.error().kind == ZipErrorKind::LimitExceeded) {
        return make_err(limit_finding(K::PartTooLarge, limit, entry.name));
      }
      return make_err(finding(K::DamagedEntry, entry.name));
    }
    // Every test below looks for ASCII text, and replacing ill-formed
    // UTF-8 by U+FFFD never removes or joins ASCII bytes, so the raw bytes
    // give the same answers as the decoded text without a copy.
    std::string_view text = *content;
    if (nests_deeper_than(text, kMaxXmlNestingDepth)) {
      return make_err(limit_finding(K::NestingTooDeep, kMaxXmlNestingDepth, entry.name));
    }
    if (bomb) return make_err(bomb_finding);
    if (has_declaration(text)) return make_err(finding(K::DoctypeDeclared, entry.name));
    if (contains_ignoring_case(text, {"xinclude", "xi:include"})) return make_err(finding(K::XInclude, entry.name));
    flag_by_content(part_name, kind, text, flags);
    flag_features_by_name(part_name, flags);
  }
  if (!flags.content_types) return make_err(finding(K::MissingPart, "[Content_Types].xml"));
  if (!flags.root_relationships) return make_err(finding(K::MissingPart, "_rels/.rels"));
  if (!flags.main_document) return make_err(finding(K::MissingPart, "word/document.xml"));
  return decide(flags);
}

DocResult<PackageClass> scan_docx_package(std::string_view package) {
  auto inspected = inspect_docx_package(package);
  if (!inspected) return make_err(package_finding_error(inspected.error().kind));
  return inspected->package_class;
}

}  // namespace ombrix::documents
