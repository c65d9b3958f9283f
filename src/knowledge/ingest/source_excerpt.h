#pragma once
// The short name shown for a document and the excerpt every retrieval hit
// and stored chunk row carries.

#include <string>
#include <string_view>

#include "knowledge/ingest/source_locator.h"

namespace ombrix::knowledge {

struct SourceExcerpt {
  std::string display_name;
  std::string preview;
  SourceLocator locator;
  bool locator_unavailable = true;
};

// The last non-empty segment of the path (backslashes read as slashes),
// without NUL characters and cut to 255 characters; "document" when none.
std::string display_filename_from_path(std::string_view path);

// Display name of the path, the first 240 characters of the text (with "…"
// when it is longer) and a copy of the locator.
SourceExcerpt build_source_excerpt(std::string_view path, const SourceLocator& locator, std::string_view text);

// build_source_excerpt with the locator of a stored chunk source span; an
// empty or unreadable span gives the unavailable locator, silently, since a
// bad stored span must not hide the hit.
SourceExcerpt build_source_excerpt_from_span(std::string_view path, std::string_view span_text,
                                             std::string_view text);

}  // namespace ombrix::knowledge
