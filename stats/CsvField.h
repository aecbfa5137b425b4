#pragma once

#include <string>
#include <string_view>

namespace stats {

// A text field of a CSV file (a name, the time zone), quoted as RFC 4180 asks when it holds a comma, a quote
// or a line break. A field that a spreadsheet would run as a formula, one that begins with =, +, -, @, a tab
// or a carriage return, gets a leading ' and quotes, so that it is shown as the text it is. Numbers the tool
// writes itself do not come here and stay as they are.
void appendCsvField(std::string& out, std::string_view field);

}  // namespace stats
