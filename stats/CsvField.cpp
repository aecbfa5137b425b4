/*
 * Appends one text field to a CSV line, quoting it when it holds a comma, quote or line break, and
 * quoting it with a leading apostrophe when startsFormula finds a formula's first character.
 */
#include "stats/CsvField.h"

namespace stats {

namespace {

bool startsFormula(std::string_view field) {
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
    const bool formula = startsFormula(field);
    if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    if (formula) out += '\'';
    for (char c : field) {
        // A quote inside the field is doubled: a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace stats
