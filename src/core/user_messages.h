// How this program looks up the texts it shows or answers to its user.
// Each room keeps its own texts in a table beside it (`<room>_messages.h`):
// an enum of keys named for what they say and a row per key, so a key's
// type says which room owns it and a room's words change without
// rebuilding the rooms that do not use them. A text two rooms say lives in
// the table of the lower room, the one both depend on. A translator
// (`*_to_user_error`) or a caller that shows a text asks its table rather
// than spelling it again.
//
// `user_message` returns the literal itself, so a lookup goes wherever the
// literal went: into a std::string, a std::string_view, a constexpr constant
// or the left side of `+ std::string`. Texts that end in "：" take a detail
// after them. A composed message (the words around a part name, a row
// number or a limit) is one row too, with a "{}" for each detail, which
// `user_message_with` fills.
//
// A table is found through `user_message_table(Key)`, which each table
// header declares beside its enum and which is found by argument-dependent
// lookup; each header also checks at compile time that its rows sit at
// their keys' positions.
//
// Header-only; the lookup is constexpr: any thread may call; nothing is owned.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

template <typename Key>
struct UserMessage {
  Key key;
  const char* text;
};

// A table is indexed by key: each row must sit at its key's position.
template <typename Key>
constexpr bool user_messages_in_key_order(std::span<const UserMessage<Key>> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].key) != i) return false;
  }
  return true;
}

template <typename Key, std::size_t N>
constexpr bool user_messages_in_key_order(const UserMessage<Key> (&rows)[N]) {
  return user_messages_in_key_order(std::span<const UserMessage<Key>>(rows));
}

template <typename Key>
constexpr const char* user_message(Key key) {
  return user_message_table(key)[static_cast<std::size_t>(key)].text;
}

// `text` with each "{}" replaced, in order, by the next of `details`. A hole
// without a detail stays "{}", so a caller that passes too few shows it
// rather than a shortened message.
inline std::string user_message_holes_filled(std::string_view text, std::initializer_list<std::string_view> details) {
  constexpr std::string_view kHole = "{}";
  std::string out;
  auto detail = details.begin();
  std::size_t from = 0;
  for (std::size_t hole = text.find(kHole); hole != std::string_view::npos; hole = text.find(kHole, from)) {
    out.append(text.substr(from, hole - from));
    out.append(detail != details.end() ? *detail++ : kHole);
    from = hole + kHole.size();
  }
  out.append(text.substr(from));
  return out;
}

// The text of `key` with its holes filled from `details`.
template <typename Key>
std::string user_message_with(Key key, std::initializer_list<std::string_view> details) {
  return user_message_holes_filled(user_message(key), details);
}

}  // namespace ombrix
