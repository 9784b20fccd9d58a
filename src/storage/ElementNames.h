#pragma once

// Private to storage/: element names as the compound file format compares them.

#include <string>

namespace trimora::storage_detail {

// Equal as the format compares names: same number of UTF-16 code units, each
// equal after upper-casing. Names that are not valid UTF-8 compare exactly.
bool elementNamesEqual(const std::string& a, const std::string& b);

// 1 to 31 UTF-16 code units, valid UTF-8, none of '/', '\\', ':', '!'.
bool isValidElementName(const std::string& name);

}  // namespace trimora::storage_detail
