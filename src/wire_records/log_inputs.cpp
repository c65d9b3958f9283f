/*
 * Ties the JSON keys of the log query and export inputs to struct members. Every field is
 * defaulted, so an input may leave out any of them, and an empty object or array reads too. Each
 * table is built once, on first use.
 */
#include "wire_records/log_inputs.h"

namespace ombrix {

const RecordSpec<RuntimeLogQueryInputDto>& RuntimeLogQueryInputDto::record_spec() {
  using R = RuntimeLogQueryInputDto;
  static const RecordSpec<R> spec{"RuntimeLogQueryInputDto",
                                  {defaulted_field<&R::since_ms>("sinceMs"),
                                   defaulted_field<&R::until_ms>("untilMs"),
                                   defaulted_field<&R::levels>("levels"),
                                   defaulted_field<&R::limit>("limit")}};
  return spec;
}

const RecordSpec<RuntimeLogExportInput>& RuntimeLogExportInput::record_spec() {
  using R = RuntimeLogExportInput;
  // The first four entries repeat the query record's order, so an array written for a query means
  // the same here; the file name is added at the end to keep it so.
  static const RecordSpec<R> spec{"RuntimeLogExportInput",
                                  {defaulted_field<&R::since_ms>("sinceMs"),
                                   defaulted_field<&R::until_ms>("untilMs"),
                                   defaulted_field<&R::levels>("levels"),
                                   defaulted_field<&R::limit>("limit"),
                                   defaulted_field<&R::suggested_file_name>("suggestedFileName")}};
  return spec;
}

const RecordSpec<LogExportInput>& LogExportInput::record_spec() {
  using R = LogExportInput;
  // Here the keyword comes first and "sinceMs" second, so arrays are not interchangeable with the
  // other two records.
  static const RecordSpec<R> spec{"LogExportInput",
                                  {defaulted_field<&R::keyword>("keyword"),
                                   defaulted_field<&R::since_ms>("sinceMs"),
                                   defaulted_field<&R::suggested_file_name>("suggestedFileName")}};
  return spec;
}

}  // namespace ombrix
