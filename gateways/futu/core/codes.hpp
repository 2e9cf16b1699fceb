// Broker security codes: Hong Kong futures main contracts in both directions.
#pragma once

#include <string>
#include <string_view>

namespace brokerlink::core {

/// The dated broker code of a main contract: every "main" in `code` replaced by characters 2 to
/// 5 (code points, as far as they exist) of the expiry date, YYYYMMDD giving YYMM.
/// HK.ABCmain + "20240627" -> HK.ABC2406
std::string resolve_main_contract(std::string_view code, std::string_view expiry_date);

/// Whether `code` starts with a dated Hong Kong futures code: "HK." then three to five capital
/// letters A-Z then four digits 0-9 (anything may follow).
bool is_dated_hk_future(std::string_view code);

/// The framework's main-contract code of a dated contract: the last four code points dropped and
/// "main" appended. HK.ABC2406 -> HK.ABCmain; HK.ABC24061 -> HK.ABC2main
std::string to_main_contract(std::string_view code);

}  // namespace brokerlink::core
