/*
 * Builds one scrape's metrics text in the Prometheus text format by appending to text_. family
 * writes a metric's HELP and TYPE lines. sample writes one value line, with escaped label values
 * and a formatted number. histogram expands its per-bucket counts into cumulative _bucket lines,
 * then adds the _sum and _count lines. text() returns what has been appended so far.
 */
#include "status/Exposition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/Utf8.h"

namespace status {

namespace {

// HELP texts escape only backslash and line feed.
std::string escapeHelp(std::string_view help) {
    std::string out;
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string Exposition::escapeLabelValue(std::string_view value) {
    std::string valid;
    // Bytes that are not valid UTF-8 are replaced first, and the escaping then runs over the
    // repaired text. A byte-wise loop is enough here because backslash, quote and line feed are
    // ASCII, and ASCII bytes never occur inside a UTF-8 multibyte sequence.
    util::appendValidUtf8(valid, value);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Exposition::formatValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // Whole numbers skip the exponent form that %g would produce. For example, 1234567 becomes
    // "1234567". Below 1e15, every such double is an exact integer, so %.0f prints it exactly and
    // fits in the buffer.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // The shortest text that reads back as the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    sample(name, std::vector<Label>(labels), value);
}

void Exposition::sample(std::string_view name, const std::vector<Label>& labels, double value) {
    text_.append(name);
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            // Label names are written as given, and only the values are escaped.
            text_.append(labels[i].first).append("=\"").append(escapeLabelValue(labels[i].second)).append("\"");
        }
        text_ += '}';
    }
    text_.append(" ").append(formatValue(value)).append("\n");
}

void Exposition::histogram(std::string_view name, const std::vector<Label>& labels, const std::vector<double>& bounds,
                           const std::vector<std::uint64_t>& counts, double sum) {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulated = 0;
    // The loop runs bounds.size() + 1 times, and the last pass is the le="+Inf" bucket. For
    // example, bounds {1, 5} with counts {2, 3, 1} give 2, 5 and 6. A missing count adds 0, and
    // counts past bounds.size() are never read.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulated += i < counts.size() ? counts[i] : 0;
        const std::string le = i < bounds.size() ? formatValue(bounds[i]) : std::string("+Inf");
        std::vector<Label> withBound = labels;
        withBound.emplace_back("le", le);
        sample(bucket, withBound, static_cast<double>(cumulated));
    }
    sample(std::string(name) + "_sum", labels, sum);
    // The count equals the running total of the +Inf bucket.
    sample(std::string(name) + "_count", labels, static_cast<double>(cumulated));
}

}  // namespace status
