// What a start reads back of a write the program did not finish: the note
// of the runs that began converting a file and the stored conversion with
// its stored text, both possibly damaged (a disk that lost a page, an older
// build's form). A note always counts at least one run and survives being
// written again; a conversion read back lies inside its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knowledge/index/stored_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned runs = conversion_runs_in_note(input);
  if (runs == 0) std::abort();
  if (conversion_runs_in_note(conversion_runs_note(runs)) != runs) std::abort();

  // The stored form, then the stored text after the first NUL. An input
  // that starts with '#' keeps the head a real write stored over that text
  // (its text check passes) and damages only the spans after it.
  const auto split = input.find('\0');
  std::string stored(input.substr(0, split));
  const std::string text(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  if (stored.starts_with('#')) {
    ConvertedDocument whole;
    whole.text = text;
    whole.parse_engine = "native";
    whole.language = "ch";
    whole.locator_kind = LocatorKind::TextLines;
    auto head = encode_conversion(whole);
    if (!head || !head->ends_with("\n0\n")) std::abort();
    head->resize(head->size() - 2);
    stored = *head + stored.substr(1);
  }
  auto converted = decode_conversion(stored, text);
  if (!converted) return 0;
  if (converted->text != text) std::abort();
  for (const auto& span : converted->spans) {
    if (span.start > span.end || span.end > converted->text.size()) std::abort();
  }
  return 0;
}
