// The engine's edit batches and formulas. An input that reads as a JSON
// list is one batch of operations; any other input is one formula: parsed,
// checked and evaluated on its own, then set on a cell as a batch. Each
// batch runs on a small fixed workbook, and an applied one must export to a
// package whose every part is well formed (the worksheets are not checked
// when the engine writes them, so this is where their escaping is) and
// that reads back;
// the batch is then rolled back. Limits are the product's, apart from a
// smaller cell budget per batch, so one input stays fast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace {
constexpr std::string_view kMainNs = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
constexpr std::string_view kTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
    R"(</Types>)";
constexpr std::string_view kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="xl/workbook.xml"/></Relationships>)";
constexpr std::string_view kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" )"
    R"(Target="styles.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
    R"(Target="sharedStrings.xml"/></Relationships>)";

std::string part(std::string_view root, std::string_view body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><)" + std::string(root) + std::string(kMainNs) +
         R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" + std::string(body) +
         "</" + std::string(root) + ">";
}

// Two sheets, numbers, texts, a formula with its result, a merge.
const std::string& base_package() {
  static const std::string bytes = [] {
    ombrix::ZipWriter writer;
    const auto add = [&](std::string_view name, std::string_view content) { (void)writer.add_entry(name, content); };
    add("[Content_Types].xml", kTypes);
    add("_rels/.rels", kRootRels);
    add("xl/_rels/workbook.xml.rels", kWorkbookRels);
    add("xl/workbook.xml", part("workbook", R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets>)"
                                            R"(<definedNames><definedName name="Total">Data!$B$2:$B$4</definedName>)"
                                            R"(</definedNames>)"));
    add("xl/styles.xml", part("styleSheet", R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
                                              R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
                                              R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
                                              R"(<borders count="1"><border/></borders>)"
                                              R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
                                              R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"));
    add("xl/sharedStrings.xml", part("sst", R"(<si><t>Item</t></si><si><t>Qty</t></si><si><t>_x0041_</t></si>)"));
    add("xl/worksheets/sheet1.xml",
        part("worksheet", R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                          R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>3</v></c></row>)"
                          R"(<row r="3"><c r="A3" t="inlineStr"><is><t>x</t></is></c><c r="B3"><v>4</v></c></row>)"
                          R"(<row r="4"><c r="B4"><v>5</v></c><c r="C4"><f>SUM(B2:B4)</f><v>12</v></c></row>)"
                          R"(</sheetData><mergeCells count="1"><mergeCell ref="E1:F2"/></mergeCells>)"));
    auto finished = writer.finish();
    return finished ? std::move(*finished) : std::string();
  }();
  return bytes;
}

std::vector<ombrix::ApplyOp> operations_of(std::string_view input) {
  std::vector<ombrix::ApplyOp> operations;
  if (input.starts_with("[")) {
    const auto list = nlohmann::json::parse(input, nullptr, false);
    if (!list.is_array()) return operations;
    for (const auto& item : list) {
      auto op = ombrix::ApplyOp::from_json_value(item);
      if (op) operations.push_back(std::move(op).value());
    }
    return operations;
  }
  // A formula as the evaluator meets it, then as an edit.
  const std::string_view text = input.starts_with("=") ? input.substr(1) : input;
  (void)ombrix::spreadsheet_engine::formula_refusal(text);
  if (auto parsed = ombrix::spreadsheet_engine::parse_formula(text)) {
    static const auto workbook = ombrix::spreadsheet_engine::load_workbook(base_package());
    if (workbook) {
      const ombrix::spreadsheet_engine::EvaluationContext context{0, 5, 5, 0};
      (void)ombrix::spreadsheet_engine::evaluate_formula(*parsed, *workbook, context);
      (void)ombrix::spreadsheet_engine::formula_precedents(*parsed, *workbook, context);
    }
  }
  operations.push_back(ombrix::ApplyOp{ombrix::sheet_op::FormulaSet{"D5", "=" + std::string(text)}});
  // The same bytes as a text, unchecked: the writer must escape whatever a
  // cell holds, valid UTF-8 or not.
  operations.push_back(ombrix::ApplyOp{ombrix::sheet_op::CellSet{"E5", nlohmann::json(std::string(input))}});
  return operations;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65'536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto operations = operations_of(input);
  if (operations.empty()) return 0;
  auto workbook = ombrix::spreadsheet_engine::load_workbook(base_package());
  if (!workbook) std::abort();  // the fixed package must always read
  ombrix::spreadsheet_engine::UndoLog log;
  ombrix::spreadsheet_engine::EditLimits limits;
  limits.batch_cells = 20'000;
  auto applied = ombrix::spreadsheet_engine::apply_batch(*workbook, "1", operations, log, limits);
  if (!applied) return 0;
  auto exported = ombrix::spreadsheet_engine::export_workbook(*workbook, workbook->package);
  // Whatever a batch the engine accepted holds, its export reads back.
  if (!exported) std::abort();
  // The worksheets are not parsed again when a package is written: their
  // writer escapes every text it is given, and here that is checked.
  auto archive = ombrix::ZipReader::open(exported->bytes);
  if (!archive) std::abort();
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const std::string& name = archive->entry(i).name;
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    auto content = archive->read_entry(i, std::uint64_t{1} << 26);
    if (!content) std::abort();
    ombrix::spreadsheet_engine::WellFormedCheck check;
    check.feed(*content);
    if (!check.finish().empty()) std::abort();
  }
  if (!ombrix::spreadsheet_engine::load_workbook(exported->bytes)) std::abort();
  ombrix::spreadsheet_engine::roll_back(*workbook, log);
  return 0;
}
