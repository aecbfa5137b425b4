#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One change the store makes to the usage database, with the time (UTC, in the form SQLite writes) it
// stands for. The same value is applied to the open uses in memory when it is decided and written to the
// database when its turn comes, so both end up alike.
struct UsageWrite {
    enum class Kind {
        Insert,   // a new open record of client, pid and module, started and confirmed at time
        Confirm,  // the open records of client and pid confirmed at time
        End,      // the open records of client and pid ended at time
        Close,    // every open record confirmed before time ended at its last confirmation (a purge)
        Expire,   // the open records of client and pid ended at their last confirmation (silent too long)
    };
    Kind kind;
    std::string client;
    std::uint32_t pid = 0;
    std::string module;  // Insert only
    std::string time;
    // When it was made on the store's steady clock, for the age of the writes not stored yet and for when
    // its process was last heard of.
    std::chrono::steady_clock::time_point made{};
};
