// A refused file's reason, as the user reads it, from the refusal the
// converters give: a refusal made up of the input's bytes (a kind, a name
// of any length and bytes, figures), and the refusal a package the input
// names its main part with meets. Either way the reason is one line of
// valid UTF-8 within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "convert_office.h"
#include "core/utf8.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/refusal_reason.h"

namespace {

void check(const std::string& reason) {
  if (reason.empty() || reason.size() > ombrix::knowledge::kMaxRefusalReasonBytes) std::abort();
  if (!ombrix::is_valid_utf8(reason)) std::abort();
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) std::abort();
  }
}

std::uint64_t figure_at(std::string_view input, std::size_t at) {
  std::uint64_t value = 0;
  if (at + sizeof value <= input.size()) std::memcpy(&value, input.data() + at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    Refusal refusal;
    refusal.kind = static_cast<RefusalKind>(data[1] % (static_cast<unsigned>(RefusalKind::StoppedTheProgram) + 1));
    refusal.subject = std::string(input);
    refusal.limit = figure_at(input, 0);
    refusal.size = figure_at(input, 8);
    refusal.compressed = figure_at(input, 16);
    refusal.rows = figure_at(input, 24);
    refusal.columns = figure_at(input, 32);
    check(document_refusal_reason(refusal));
    return 0;
  }
  // The input names the main part (a sheet in a workbook alike), whose
  // body is a small archive bomb, so the name reaches the refusal.
  const std::string name(input.substr(0, 65000));
  const std::string body(2u << 20, data[1] % 2 == 0 ? 'a' : ' ');
  ombrix::ZipWriter writer;
  (void)writer.add_entry("_rels/.rels",
                         R"(<Relationships><Relationship Id="r" Type="t/officeDocument" Target=")" + name +
                             R"("/></Relationships>)");
  (void)writer.add_entry(name.empty() ? std::string("x") : name, body);
  auto package = writer.finish();
  if (!package) return 0;
  auto blocks = convert::docx_blocks(*package, fuzz_convert::limits());
  if (!blocks) check(document_refusal_reason(blocks.error().refusal));
  return 0;
}
