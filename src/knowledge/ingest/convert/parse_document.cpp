/*
 * Takes one file through the parse gates and then along one of three paths: text files are parsed
 * directly, other files go to the cloud service when it is configured, and local extraction
 * handles the rest. The language settled by the gates is carried into whichever path runs.
 */
#include "knowledge/ingest/convert/parse_document.h"

#include "core/event_log.h"
#include "core/work_stop.h"

namespace ombrix::knowledge {

boost::asio::awaitable<Result<ParsedDocument, ParseError>> parse_document(const CloudDocumentParser& cloud,
                                                                           const DocumentConverter& converter,
                                                                           std::string_view bytes,
                                                                           std::string_view file_name,
                                                                           std::optional<std::string> language,
                                                                           std::function<bool()> stopped) {
  std::string normalized;
  {
    // Takes a copy of the callback, which is needed again for the local conversion. The block ends
    // this scope before the await, after which the coroutine may resume on another thread.
    const ScopedWorkStop check(stopped);
    auto gated = check_parse_gates(bytes, file_name, language);
    if (!gated) co_return make_err(std::move(gated).error());
    normalized = std::move(gated).value();
    if (is_text_document_name(file_name)) co_return parse_text_document(bytes, file_name, std::move(normalized));
  }

  if (cloud.settings().complete()) {
    // The language is passed as a copy, since both the cloud result and the local fallback still
    // need it afterwards.
    auto markdown = co_await cloud.parse(bytes, file_name, normalized);
    if (markdown) co_return ParsedDocument::make({{std::move(*markdown), SourceLocator{}}}, "mineru", std::move(normalized));
    log_event(EventLevel::Warn, "MinerU parse failed; extracting the document locally instead",
              {{"error_code", std::string(markdown.error().code_or_internal())},
               {"filename", std::string(file_name)},
               {"target", "rag_engine::ingestion::parser"}});
  }
  // The check is installed here again, after the await: it belongs to the
  // thread that runs the conversion.
  const ScopedWorkStop check(std::move(stopped));
  auto extracted = extract_document_locally(converter, bytes, file_name, std::move(normalized));
  co_return extracted;
}

}  // namespace ombrix::knowledge
