#pragma once

#include <string>
#include <string_view>

namespace stats {

// A CSV field, quoted as RFC 4180 asks when it holds a comma, a quote or a line break.
void appendCsvField(std::string& out, std::string_view field);

}  // namespace stats
