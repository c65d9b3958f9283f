/*
 * Turns text into a Url, writes it back, and converts percent-encoded and form-encoded data.
 * parse_url cleans the text in preprocess, then Parser::run feeds it byte by byte to step, which
 * switches on state_ and hands the longer states to authority_step, host_step, port_step and
 * path_step. These share pointer_, buffer_ and the half-built url_; a state that leaves a byte to
 * its successor moves pointer_ back, since run advances it between steps. Hosts go through
 * parse_host, which picks the IPv6, opaque, domain or IPv4 route. Components are stored already
 * encoded, so Url::href only joins them.
 */
#include "url/url.h"

#include <array>
#include <cstddef>
#include <memory>

#include <unicode/uidna.h>

#include "core/utf8.h"

namespace ombrix::url {
namespace {

// Serves both as the "not found" result of find and as the "to the end" length of substr, so the
// splitting loops can pass it straight on.
constexpr std::size_t kEnd = std::string::npos;

// --- percent-encode sets ------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Bytes outside 0x20 to 0x7E are encoded in each set, so a non-ASCII character becomes one escape
// per UTF-8 byte: C3 A9 gives "%C3%A9". The sets differ only in the printable characters they add.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return in(" \"<>`");
    case EncodeSet::Query: return in(" \"#<>");
    case EncodeSet::SpecialQuery: return in(" \"#<>'");
    case EncodeSet::Path: return in(" \"#<>?`{}");
    case EncodeSet::Userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
    // Unlike the sets above, Component and Form list '%', so "%41" becomes "%2541". In the others
    // an escape already present in the URL passes through unchanged.
    case EncodeSet::Component: return in(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::Form: return in(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  // High nibble first: 0x2F gives kHex[2] and kHex[15], so "%2F". c has to be unsigned, or a byte
  // above 0x7F could give a negative index.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Returns -1 for anything but a hex digit, so callers test the sign before they use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// UTF-8 decode without BOM: malformed sequences become U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    auto scalar = decode_utf8_at(bytes, i);
    if (scalar) {
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      // Restarts one byte past start wherever decode_utf8_at left i, so the loop makes progress on
      // bad input and can pick up a valid character that follows.
      i = start + 1;
    }
  }
  return out;
}

// --- hosts --------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque-host check: a '%' still present after decoding is refused, and so are
// the remaining control bytes, which an opaque host carries as escapes.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Parses one IPv4 part; nothing when it is not a number in its radix.
// Values beyond 2^32 are capped there, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31, "017" is 15, and "08" fails because 8 is no octal
  // digit. A lone "0" is too short for the octal branch and stays decimal, while "0x" with nothing
  // after it yields 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping after each digit keeps value from wrapping round on long input.
    if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 32;
  }
  return value;
}

// Yields at least one part, an empty one for empty text, so callers may use back() without a
// check. "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == kEnd ? kEnd : dot - start));
    if (dot == kEnd) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  // Digits alone suffice, even if they form no valid number: "a.09" answers true, so parse_host
  // sends it to parse_ipv4, which refuses it, instead of accepting it as a domain.
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left as they come; compress
// remembers where "::" stood, and the pieces after it move to the right end once the input is used
// up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads as unsigned char so that the byte 0xFF cannot be taken for -1, the end mark.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" stands for at least one zero piece, so the index moves on and leaves a zero behind.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" the lengths of the two zero runs could not be told apart.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither ':' nor the end and is refused below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so go back and read them as
      // decimal. The tail fills two pieces, hence the highest starting index of 6.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused here, unlike in parse_ipv4, where it means octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192.168 gives 192 * 256 + 168 = 0xC0A8. The index
        // moves on after the second and the fourth part.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by something. In "1::" the second ':' satisfies this and is
      // handled in the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" compress is 2 and
    // piece_index is 3, so one swap exchanges address[2] with address[7] and the zeros fall in
    // between.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A preceding piece has already written its ':', so one more is enough unless the run opens
      // the address: 1:0:0:0:0:0:0:2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t value = address[i];
    // The body runs at least once, so a zero piece is written as "0"; leading zeros are dropped.
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value = static_cast<std::uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS 46 processing as the URL Standard asks for it: non-transitional, with
// the bidi and joiner checks, without the STD3 and DNS-length rules.
const UIDNA* url_idna() {
  // Opened on first use and shared by later calls. A failed open is kept as null too, after which
  // domain_to_ascii refuses each domain.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = url_idna();
  if (idna == nullptr) return std::nullopt;
  // Empty labels, excess lengths and hyphen positions are tolerated; any other error bit refuses
  // the domain.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second round runs with a buffer that
    // fits.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // Empty labels are tolerated above, so an empty domain has to be caught here.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host_byte(c)) return std::nullopt;
      append_percent_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Decoding comes before the checks so that an escaped delimiter is seen: "a%2Fb" turns into
  // "a/b" and is refused by the loop below.
  std::string domain = utf8_decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  // Once the last label is a number, the host is IPv4 or invalid; it never falls back to a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- the state machine ----------------------------------------------------------

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
  Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii_lowercase(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
  std::string lower = ascii_lowercase(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Trims the ends, then drops tabs and line breaks inside, so Parser never meets these and pointer_
// counts positions in the cleaned text.
std::string preprocess(std::string_view input) {
  std::size_t start = 0, end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  Result<Url, UrlParseError> run();

 private:
  // Gives -1 outside the input, which the states treat as the end of the text.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : -1;
  }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // Answers false until the Scheme state has stored the scheme, so only the states after it can
  // rely on this.
  bool special() const { return is_special_scheme(url_.scheme); }
  bool is_path_end(int c) const { return c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#'; }

  bool step(int c);  // false on failure
  bool authority_step(int c);
  bool host_step(int c);
  bool port_step(int c);
  bool path_step(int c);
  void shorten_path() {
    if (!path_.empty()) path_.pop_back();
  }

  std::string input_;
  // Signed, because states move it back before run advances it again.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  std::vector<std::string> path_;
  // Text gathered for the component being read; the state that finishes with it clears it for the
  // next.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Keeps the colons of an IPv6 literal from being taken for the start of a port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::string failure_;
};

Result<Url, UrlParseError> Parser::run() {
  // Checked up front so that the states can work on single bytes: in valid UTF-8 no byte of a
  // multi-byte character equals an ASCII delimiter.
  if (!is_valid_utf8(input_)) return make_err(UrlParseError{"not valid UTF-8"});
  while (true) {
    int c = at(pointer_);
    if (!step(c)) return make_err(UrlParseError{failure_.empty() ? "invalid URL" : failure_});
    // The end of input is a step of its own with c = -1, and a state that moves back there lets
    // the next state see the end as well.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  if (!url_.opaque_path) {
    url_.path.clear();
    for (const auto& segment : path_) url_.path += "/" + segment;
  }
  return url_;
}

bool Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
        return true;
      }
      failure_ = "missing scheme";
      return false;
    case State::Scheme:
      if (c != -1 && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' ||
                      c == '-' || c == '.')) {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        return true;
      }
      if (c == ':') {
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          url_.host = "";
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path = true;
          state_ = State::OpaquePath;
        }
        return true;
      }
      failure_ = "missing scheme";
      return false;
    case State::SpecialAuthoritySlashes:
      if (c == '/' && remaining_starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      state_ = State::SpecialAuthorityIgnoreSlashes;
      return true;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return true;
    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;
    case State::Authority: return authority_step(c);
    case State::Host:
    case State::FileHost: return host_step(c);
    case State::Port: return port_step(c);
    case State::File:
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;
    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;
    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        // Query and Fragment dereference these optionals, so each switch into them has to set the
        // value first.
        url_.query = "";
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      } else if (c != -1) {
        state_ = State::Path;
        if (c != '/') --pointer_;
      }
      return true;
    case State::Path: return path_step(c);
    case State::OpaquePath:
      if (c == '?') {
        url_.query = "";
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      } else if (c != -1) {
        append_percent_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
      }
      return true;
    case State::Query:
      if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      } else if (c != -1) {
        append_percent_encoded(*url_.query, static_cast<unsigned char>(c),
                               special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      }
      return true;
    case State::Fragment:
      if (c != -1) append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
      return true;
  }
  return false;
}

bool Parser::authority_step(int c) {
  if (c == '@') {
    // The earlier '@' turns out to belong to the userinfo: in "a@b@h" the second '@' makes the
    // buffer "%40b", and the username ends as "a%40b".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (unsigned char b : buffer_) {
      // Only the first ':' separates name and password; later ones go into the password as "%3A".
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_percent_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
    }
    buffer_.clear();
    return true;
  }
  if (is_path_end(c)) {
    if (at_sign_seen_ && buffer_.empty()) {
      failure_ = "missing host";
      return false;
    }
    // Goes back to the first buffered byte, so the same text is read again as a host. The extra 1
    // offsets the advance in run: at the '/' after "h.com" pointer_ drops by 6, then rises by 1.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
    return true;
  }
  buffer_.push_back(static_cast<char>(c));
  return true;
}

bool Parser::host_step(int c) {
  // No port is split off here: in "h:80" the ':' stays in the buffer and parse_host refuses the
  // whole.
  if (state_ == State::FileHost) {
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (buffer_.empty()) {
        url_.host = "";
      } else {
        auto host = parse_host(buffer_, true);
        if (!host) {
          failure_ = "invalid host";
          return false;
        }
        url_.host = *host == "localhost" ? "" : *host;
      }
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) {
      failure_ = "missing host";
      return false;
    }
    auto host = parse_host(buffer_, special());
    if (!host) {
      failure_ = "invalid host";
      return false;
    }
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::Port;
    return true;
  }
  if (is_path_end(c)) {
    --pointer_;
    if (special() && buffer_.empty()) {
      failure_ = "missing host";
      return false;
    }
    auto host = parse_host(buffer_, special());
    if (!host) {
      failure_ = "invalid host";
      return false;
    }
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::PathStart;
    return true;
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  buffer_.push_back(static_cast<char>(c));
  return true;
}

bool Parser::port_step(int c) {
  if (c != -1 && is_ascii_digit(static_cast<char>(c))) {
    buffer_.push_back(static_cast<char>(c));
    return true;
  }
  if (is_path_end(c)) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Testing after each digit keeps port from overflowing on long input. Leading zeros are
        // accepted: "0080" is 80.
        if (port > 65535) {
          failure_ = "port out of range";
          return false;
        }
      }
      // default_port is empty for other schemes, and an empty optional differs from any number, so
      // their port is kept.
      if (default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return true;
  }
  failure_ = "invalid port";
  return false;
}

bool Parser::path_step(int c) {
  if (is_path_end(c)) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (is_double_dot(buffer_)) {
      shorten_path();
      // A dot segment that ends the path leaves an empty segment for the final slash: "/a/b/.."
      // pops "b", adds "" and gives "/a/". After a slash the following segment takes that place.
      if (!slash) path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    }
    return true;
  }
  append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
  return true;
}

}  // namespace

// Compares exactly, so the scheme has to be in lower case, as the Scheme state stores it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password alone still needs the userinfo part and is written as ":p@h".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path starting with an empty segment would read back
  // as an authority.
  if (!host && !opaque_path && path.starts_with("//")) out += "/.";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url, UrlParseError> parse_url(std::string_view input) {
  return Parser(preprocess(input)).run();
}

// The result can hold any bytes, even invalid UTF-8, so callers that need text pass it through
// utf8_decode_lossy. "%%41" becomes "%A", as the first '%' has no two digits after it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

FormPairs parse_form_urlencoded(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // start equals the size after a trailing '&'; substr then gives an empty sequence, which is
  // skipped.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view sequence = text.substr(start, amp == kEnd ? kEnd : amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string name(sequence.substr(0, eq));
      // Splits at the first '=' only: "a&b=1=2" gives "a" with an empty value and "b" with "1=2".
      std::string value(eq == kEnd ? std::string_view{} : sequence.substr(eq + 1));
      // '+' is replaced before decoding, so that "%2B" still comes out as a plus sign.
      for (char& c : name) c = c == '+' ? ' ' : c;
      for (char& c : value) c = c == '+' ? ' ' : c;
      pairs.emplace_back(utf8_decode_lossy(percent_decode(name)), utf8_decode_lossy(percent_decode(value)));
    }
    if (amp == kEnd) break;
    start = amp + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (c == ' ') {
        out.push_back('+');
      } else {
        append_percent_encoded(out, c, EncodeSet::Form);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings has written its '=', so out is empty only before the first
    // pair.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

}  // namespace ombrix::url
