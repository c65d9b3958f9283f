#include "ooxml/number_formats.h"

#include "core/utf8.h"

namespace ombrix::ooxml {

bool is_builtin_number_format(std::uint32_t id) {
  return id <= 22 || (id >= 27 && id <= 40) || (id >= 45 && id <= 81);
}

std::optional<std::string> number_format_code_of_xf(const StylePool& pool, std::uint32_t xf_index) {
  if (xf_index >= pool.cell_xfs.size()) return std::nullopt;
  const std::uint32_t id = pool.cell_xfs[xf_index].num_fmt_id;
  if (const auto declared = pool.num_fmts.find(id); declared != pool.num_fmts.end()) {
    return declared->second;
  }
  if (id == 0) return std::string("General");
  return std::nullopt;
}

std::string classify_number_format(std::string_view code) {
  std::string lowered(trim_unicode_white_space(code));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.empty() || lowered == "general") return "general";

  std::string stripped;
  for (std::size_t i = 0; i < lowered.size();) {
    std::size_t next = i;
    const auto c = decode_utf8_at(lowered, next);
    if (!c) next = i + 1;  // an ill-formed byte is kept as it is
    const bool dropped =
        c && (is_unicode_white_space(*c) || *c == U'"' || *c == U'[' || *c == U']' || *c == U'\\');
    if (!dropped) stripped.append(lowered, i, next - i);
    i = next;
  }
  const auto has = [&](std::string_view needle) {
    return stripped.find(needle) != std::string::npos;
  };
  if (has("%")) return "percent";
  if (has("yy") || has("dd") || has("mm:ss") || has("h:")) return "datetime";
  if (stripped.find_first_of("0#?") != std::string::npos) {
    std::size_t decimals = 0;
    if (const auto point = stripped.find('.'); point != std::string::npos) {
      for (std::size_t i = point + 1; i < stripped.size(); ++i) {
        if (stripped[i] != '0' && stripped[i] != '#') break;
        ++decimals;
      }
    }
    return "number:decimals=" + std::to_string(decimals);
  }
  return "text";
}

}  // namespace ombrix::ooxml
