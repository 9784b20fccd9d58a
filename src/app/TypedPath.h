#pragma once

#include <string>

namespace trimora {

// The path the Repair button works on, from the text of the path box: the
// text exactly as it stands when it names a file (a file's name may begin
// or end with a blank); otherwise the text without white space at either
// end, so a name typed or pasted with a stray blank is still found.
std::string pathToRepair(const std::string& boxText);

}  // namespace trimora
