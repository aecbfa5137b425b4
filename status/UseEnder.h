#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Ends uses on an admin's word, as a disconnect of that process would. Called on the status listener's
// threads; whoever hands it to the listener keeps it alive until the listener stopped.
class UseEnder {
public:
    virtual ~UseEnder() = default;

    // Ends the open records of client's process pid and unregisters it. The number of records ended, 0 when
    // none was open; counted among the uses closed by an admin.
    virtual std::size_t endUses(const std::string& client, std::uint32_t pid) = 0;
};
