/*
 * Passes each store report to the console's error or warning line.
 */
#include "service/ConsoleReports.h"

#include "platform/Console.h"

void ConsoleReports::error(const std::string& line) { platform::printErrorLine(line); }

void ConsoleReports::warning(const std::string& line) { platform::printWarningLine(line); }
