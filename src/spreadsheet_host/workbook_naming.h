#pragma once
// The display name a new workbook takes when the program, not the user,
// chose it (a file's stem, the import's default label): workbook names are
// unique, so a second one of the same name is listed as "name (2)". And the
// refusal a registration gets when the name was taken after it was checked.
// Thread contract: any thread; the functions ask the host's registry and
// keep no state, so a free name found here can still lose a race with
// another writer, which the registration then refuses.

#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/result.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

// `wanted` when no workbook has it, else its first free variant
// "wanted (N)", N from 2 to 999, shortened where the suffix would pass 100
// characters; INVALID_ARGUMENT when all are taken, the registry's refusal
// when it cannot be asked.
Result<std::string, ErrorEnvelope> free_workbook_display_name(SheetsHost& host, std::string_view wanted);

// INVALID_ARGUMENT "工作簿名称已存在" when another workbook holds `name`.
Status<ErrorEnvelope> require_free_workbook_name(SheetsHost& host, std::string_view name);

// After the registry refused a new workbook: the name-taken refusal when
// another workbook holds `name` now, so the user is told of the clash
// rather than of a storage fault; none otherwise.
std::optional<ErrorEnvelope> name_taken_refusal(SheetsHost& host, std::string_view name);

}  // namespace ombrix::spreadsheet_host
