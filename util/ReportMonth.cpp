/*
 * Accepts only the form of four digits, '-', two digits, with a month from 01 to 12; any four
 * digits pass as the year.
 */
#include "util/ReportMonth.h"

namespace util {

bool isReportMonthName(std::string_view name) {
    auto digits = [](std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; };
    if (name.size() != 7 || name[4] != '-' || !digits(name.substr(0, 4)) || !digits(name.substr(5))) return false;
    const int month = (name[5] - '0') * 10 + (name[6] - '0');
    return month >= 1 && month <= 12;
}

}  // namespace util
