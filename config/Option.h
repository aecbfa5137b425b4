#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The connection settings.
class OptionInfo {
public:
    virtual ~OptionInfo() = default;
    std::int32_t port = 7529;  // the server listens on its low 16 bits
};

// The database settings.
class OptionDB {
public:
    virtual ~OptionDB() = default;
    std::int32_t retentionDays = 100;  // handed to the store as 0 when negative
};

// The two settings of the options file <installation folder>/License/lmoption.txt, a small JSON document.
// Copies share their parts. Used on the UI thread only.
class Option {
public:
    Option() : info(std::make_shared<OptionInfo>()), db(std::make_shared<OptionDB>()) {}
    virtual ~Option() = default;

    // Replaces each setting by the file's value where it can be read. A missing or unreadable file, or a
    // value that does not convert to a 32-bit integer, leaves that setting as it was; a member missing
    // from an existing "info" or "db" object gives its default. Never reports anything.
    void load(std::string path);
    // Writes exactly the four keys in JsonCpp's layout with four-blank indentation and CR LF line ends,
    // replacing the file. A file that cannot be written is not reported.
    void save(std::string path);

    // The options file's path for the current installation folder.
    static std::string defaultPath();

    std::shared_ptr<OptionInfo> info;
    std::shared_ptr<OptionDB> db;
};
