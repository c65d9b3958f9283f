/*
 * Derives the display name and the shortened preview that accompany a piece of a document, and
 * attaches its source locator. The variant that takes a stored span only recovers the locator and
 * leaves the rest to build_source_excerpt.
 */
#include "knowledge/ingest/source_excerpt.h"

#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kDisplayNameChars = 255;
constexpr std::size_t kPreviewChars = 240;

}  // namespace

std::string display_filename_from_path(std::string_view path) {
  std::string copy(path);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  const std::string_view view(copy);
  // Trailing slashes are skipped first: "C:\docs\a.pdf\" becomes "C:/docs/a.pdf/" and gives
  // "a.pdf".
  const auto last = view.find_last_not_of('/');
  if (last == std::string_view::npos) return "document";
  const auto slash = view.rfind('/', last);
  const auto begin = slash == std::string_view::npos ? 0 : slash + 1;
  return take_chars_skipping_nul(view.substr(begin, last + 1 - begin), kDisplayNameChars);
}

SourceExcerpt build_source_excerpt(std::string_view path, const SourceLocator& locator, std::string_view text) {
  SourceExcerpt excerpt;
  excerpt.display_name = display_filename_from_path(path);
  excerpt.preview = std::string(take_chars(text, kPreviewChars));
  // The preview is a prefix of the text, so comparing byte sizes shows whether anything was cut.
  // The ellipsis comes on top of the 240 characters.
  if (excerpt.preview.size() < text.size()) excerpt.preview += "\u2026";
  excerpt.locator = locator;
  excerpt.locator_unavailable = locator.is_unavailable();
  return excerpt;
}

SourceExcerpt build_source_excerpt_from_span(std::string_view path, std::string_view span_text,
                                             std::string_view text) {
  SourceLocator locator;
  if (!span_text.empty()) {
    // When parsing fails, the default locator stays in place.
    if (auto span = ChunkSourceSpan::from_json_content(span_text)) locator = std::move(span->locator);
  }
  return build_source_excerpt(path, locator, text);
}

}  // namespace ombrix::knowledge
