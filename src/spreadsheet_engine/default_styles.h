#pragma once
// The styles part a package is written with when it has none, or one whose
// lists of fonts, fills, borders or cell formats are missing or empty: what
// is there is kept and each such list gains the one default entry office
// programs write (two for fills), so every cell format the cells name
// exists and the package stays valid. A cell format that names a font,
// fill, border or cell style past the end of its list (as some producers
// write) names the first entry instead, which is what office programs show.

#include <optional>
#include <string>
#include <string_view>

#include "ooxml/style_pool.h"

namespace ombrix::spreadsheet_engine {

// Whether the pool read from a package's styles part lacks an entry the
// cell formats need, or a cell format names an entry the pool lacks.
bool styles_incomplete(const ooxml::StylePool& pool);

// The styles part completed; `original` is the part as read (none when the
// package has no styles part). Nothing when `original` does not parse.
std::optional<std::string> completed_styles_part(std::optional<std::string_view> original);

}  // namespace ombrix::spreadsheet_engine
