#pragma once
// How a package's colour values are written once read: "#" in front and
// ASCII letters upper-cased, whatever case the producer used.

#include <string>
#include <string_view>

namespace ombrix::ooxml {

inline std::string hash_upper(std::string_view text) {
  std::string out(1, '#');
  out.append(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace ombrix::ooxml
