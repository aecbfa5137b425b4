#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Status.h"

// The connection settings.
class OptionInfo {
public:
    virtual ~OptionInfo() = default;
    static constexpr std::int32_t kDefaultPort = 7529;
    std::int32_t port = kDefaultPort;  // the server listens on its low 16 bits
};

// The database settings.
class OptionDB {
public:
    virtual ~OptionDB() = default;
    static constexpr std::int32_t kDefaultRetentionDays = 100;
    std::int32_t retentionDays = kDefaultRetentionDays;  // handed to the store as 0 when negative
    // How long the history keeps a use the retention moved there, in days after its last confirmation; 0
    // keeps none (the retention erases). Handed to the store as 0 when negative.
    static constexpr std::int32_t kDefaultHistoryDays = 1825;
    std::int32_t historyDays = kDefaultHistoryDays;
};

// The settings of the options file <installation folder>/License/lmoption.txt, a small JSON document.
// Copies share their parts. Used on the UI thread only.
class Option {
public:
    Option() : info(std::make_shared<OptionInfo>()), db(std::make_shared<OptionDB>()) {}
    virtual ~Option() = default;

    // Replaces each setting by the file's value where it can be read. A missing or unreadable file, a
    // document that is not an object, or an "info" or "db" that is not an object leaves the settings (or
    // that group's setting) as they were; a member missing from an existing "info" or "db" object gives its
    // default, and so does a value that is not a 32-bit integer (true, 900.5, "900", 2147483648). Except
    // for a missing file, whatever was wrong is told in one line on standard error that names the file:
    // "Options file <path>: not valid JSON at line 3", "...: info.port is not an integer".
    void load(std::string path);
    // Writes exactly the four keys in JsonCpp's layout with four-blank indentation and CR LF line ends,
    // replacing the file; "historyDays" joins them in "db" when it is not the default, so that a file of
    // the defaults stays as it was. A file that cannot be written is not reported.
    void save(std::string path);

    std::shared_ptr<OptionInfo> info;
    std::shared_ptr<OptionDB> db;

private:
    // Loads what can be read; a failure says what was wrong, in the line load() prints.
    base::Status readFile(const std::string& path);
};
