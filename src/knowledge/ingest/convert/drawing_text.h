#pragma once
// The text that office files keep in drawing parts rather than in their
// body: charts (title, axis titles, series names, category labels) and
// SmartArt diagrams (the text of each node), as lines in reading order.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/ingest/convert/converter_limits.h"
#include "knowledge/ingest/local_extraction.h"

namespace ombrix::knowledge::convert {

// "Chart: <title>", "Axis: <title>" for each axis title, "Series: a, b" and
// "Categories: x, y" (the labels of the first series that has any).
Result<std::vector<std::string>, ConvertError> chart_text_lines(std::string_view chart_xml, const ConverterLimits& limits);

// One line per text paragraph of the diagram's data part, in node order.
Result<std::vector<std::string>, ConvertError> diagram_text_lines(std::string_view data_xml, const ConverterLimits& limits);

}  // namespace ombrix::knowledge::convert
