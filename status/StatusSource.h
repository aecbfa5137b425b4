#pragma once

#include <vector>

#include "status/StatusSnapshot.h"

// What the status listener shows of the running program. Every call may come from any of the listener's
// threads at any time and must never wait for the database. A new figure is a field of the snapshot, one
// line of fill and one line of the body that shows it.
class StatusSource {
public:
    using Use = StatusSnapshot::Use;

    virtual ~StatusSource() = default;

    // Sets the snapshot's kFigures part.
    virtual void fill(StatusSnapshot& state) = 0;
    // Every open record, in the usage view's order.
    virtual std::vector<Use> openUses() = 0;
};
