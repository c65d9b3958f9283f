#pragma once
// Why a document was refused, as the user reads it: the limit it went over
// or the construct that is not read, in the product's language, from the
// refusal text the parser and its converters give (an English line for the
// runtime log). Pure; any thread.

#include <string>
#include <string_view>

namespace ombrix::knowledge {

// The reason for a refusal `message` of the parser (a ParseError's message);
// a plain "the file's content cannot be read" when it is none the parser
// gives for a limit or a refused construct.
std::string document_refusal_reason(std::string_view message);

}  // namespace ombrix::knowledge
