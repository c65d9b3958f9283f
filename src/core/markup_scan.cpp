/*
 * Finds where one markup construct ends by looking at its opening characters; three forms run to a
 * fixed terminator, everything else to the first '>' outside quotes.
 */
#include "core/markup_scan.h"

namespace ombrix {

std::size_t markup_construct_end(std::string_view text, std::size_t at) {
  const auto past = [&](std::string_view terminator, std::size_t from) {
    const std::size_t found = text.find(terminator, from);
    return found == std::string_view::npos ? found : found + terminator.size();
  };
  const std::string_view rest = text.substr(at);
  // Searching starts past the opener, so the dashes of "<!--" cannot double as the closing ones.
  if (rest.starts_with("<!--")) return past("-->", at + 4);
  if (rest.starts_with("<![CDATA[")) return past("]]>", at + 9);
  if (rest.starts_with("<?")) return past("?>", at + 2);
  char quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace ombrix
