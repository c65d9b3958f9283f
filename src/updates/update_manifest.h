#pragma once
// The update manifest the endpoint answers with: plain JSON, unsigned; the
// package it names carries its own minisign signature.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/versions.h"

namespace ombrix::updates {

struct PlatformEntry {
  std::string url;  // serialised absolute URL
  std::string signature;
};

struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Absent: the flat form, whose entry serves every platform.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> flat;
};

// Reads an object ("version" or "name", "notes", "pub_date", "platforms",
// "url", "signature"; null counts as absent) or an array of those six in
// that order. Absent when anything required is missing or malformed.
std::optional<UpdateManifest> read_update_manifest(const nlohmann::json& document);

// "<target>-<arch>-<installer type>" (skipped for "unknown"), then
// "<target>-<arch>"; the flat entry serves every key.
std::optional<PlatformEntry> select_platform_entry(const UpdateManifest& manifest, std::string_view target,
                                                   std::string_view arch, std::string_view installer_type);

// An RFC 3339 date-time with real calendar values ("2024-13-01T..." is not).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace ombrix::updates
