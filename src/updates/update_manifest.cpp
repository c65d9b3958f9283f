/*
 * Reads an update manifest from JSON and picks the package entry for one platform. Both accepted
 * shapes, object and array, are first brought into the same six slots, so one validation path
 * serves them. A manifest that passes has either a platform map or a flat entry, never both, and
 * select_platform_entry relies on that. Reading is strict: an optional field that is present but
 * malformed refuses the whole document.
 */
#include "updates/update_manifest.h"

#include <array>

#include "url/url.h"

namespace ombrix::updates {
namespace {

bool present(const nlohmann::json* value) { return value != nullptr && !value->is_null(); }

// Absent when missing or not a string.
std::optional<std::string> text_of(const nlohmann::json* value) {
  if (!present(value) || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Both texts are required, and the URL is stored as the parser serialises it, not as the manifest
// wrote it.
std::optional<PlatformEntry> read_entry(const nlohmann::json* url, const nlohmann::json* signature) {
  auto url_text = text_of(url);
  auto signature_text = text_of(signature);
  if (!url_text || !signature_text) return std::nullopt;
  auto parsed = url::parse_url(*url_text);
  if (!parsed) return std::nullopt;
  return PlatformEntry{parsed->href(), *signature_text};
}

// The pointer refers into the document and is valid only while that document lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Checked before any character is read, so callers may pass a position beyond the end. After a
  // false return the value may hold a partial number.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must already be 1 to 12, since it indexes the table. 2000 and 2024 are leap years,
  // 1900 is not.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest valid form, 19 for date and time plus "Z"; testing that
  // early makes the fixed positions that follow valid to index.
  if (!digits_at(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits_at(text, 5, 2, month) ||
      text[7] != '-' || !digits_at(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits_at(text, 11, 2, hour) || text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' ||
      !digits_at(text, 17, 2, second)) {
    return false;
  }
  // The month is tested before days_in_month uses it. Second 60 is accepted as a leap second, at
  // any minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  // Position 19 follows the seconds. In "2024-07-01T12:30:45.5Z" the dot is there, the digits end
  // at 21 and the zone is "Z".
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot needs at least one digit after it.
    if (at == start) return false;
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  int offset_hours = 0, offset_minutes = 0;
  // The size test comes first, so an empty zone is refused before zone[0] is read.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2, offset_hours) &&
         zone[3] == ':' && digits_at(zone, 4, 2, offset_minutes) && offset_hours <= 23 && offset_minutes <= 59;
}

std::optional<UpdateManifest> read_update_manifest(const nlohmann::json& document) {
  std::array<const nlohmann::json*, 6> fields{};  // version, notes, pub_date, platforms, url, signature
  if (document.is_array()) {
    // A longer array is refused; a shorter one leaves its last slots null, which counts as absent.
    if (document.size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < document.size(); ++i) fields[i] = &document[i];
  } else if (document.is_object()) {
    fields = {member(document, "version"), member(document, "notes"), member(document, "pub_date"),
              member(document, "platforms"), member(document, "url"), member(document, "signature")};
    // "name" steps in only when "version" is missing or null; a "version" of another type fails
    // below.
    if (!present(fields[0])) fields[0] = member(document, "name");
  } else {
    return std::nullopt;
  }
  auto version_text = text_of(fields[0]);
  if (!version_text) return std::nullopt;
  // Every leading lower-case "v" is dropped, so "v1.4.0" reaches parse_semver as "1.4.0".
  std::string_view version_view(*version_text);
  while (version_view.starts_with('v')) version_view.remove_prefix(1);
  auto version = parse_semver(version_view);
  if (!version) return std::nullopt;

  UpdateManifest manifest{*version, {}, {}, {}, {}};
  if (present(fields[1])) {
    if (!fields[1]->is_string()) return std::nullopt;
    manifest.notes = fields[1]->get<std::string>();
  }
  if (present(fields[2])) {
    if (!fields[2]->is_string() || !is_rfc3339_date_time(fields[2]->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    manifest.pub_date = fields[2]->get<std::string>();
  }
  // A platform map takes precedence, and top-level "url" and "signature" are then ignored.
  if (present(fields[3])) {
    if (!fields[3]->is_object()) return std::nullopt;
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, value] : fields[3]->items()) {
      if (!value.is_object()) return std::nullopt;
      auto entry = read_entry(member(value, "url"), member(value, "signature"));
      // One bad entry refuses the whole manifest, even if it belongs to another platform.
      if (!entry) return std::nullopt;
      platforms.insert_or_assign(key, std::move(*entry));
    }
    manifest.platforms = std::move(platforms);
    return manifest;
  }
  manifest.flat = read_entry(fields[4], fields[5]);
  if (!manifest.flat) return std::nullopt;
  return manifest;
}

std::optional<PlatformEntry> select_platform_entry(const UpdateManifest& manifest, std::string_view target,
                                                   std::string_view arch, std::string_view installer_type) {
  if (!manifest.platforms) return manifest.flat;
  const std::string base = std::string(target) + "-" + std::string(arch);
  // For "linux", "x86_64" and "deb" the key "linux-x86_64-deb" is tried first, then
  // "linux-x86_64". The more specific key must come first, or the general entry would hide it.
  if (installer_type != "unknown") {
    auto it = manifest.platforms->find(base + "-" + std::string(installer_type));
    if (it != manifest.platforms->end()) return it->second;
  }
  auto it = manifest.platforms->find(base);
  if (it != manifest.platforms->end()) return it->second;
  return std::nullopt;
}

}  // namespace ombrix::updates
