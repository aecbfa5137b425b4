#pragma once

#include <string>

#include "status/StatusSnapshot.h"

// The status listener's reply bodies, each a function of one snapshot: no clock, no source, no socket.
// Every name that came from the network is escaped for where it stands (label value, JSON string inert in
// HTML).
namespace status {

// Each body beside the snapshot parts it reads.

// /metrics in the Prometheus text format.
constexpr unsigned kMetricsParts = StatusSnapshot::kFigures | StatusSnapshot::kProcess;
std::string metricsText(const StatusSnapshot& state);
// /api/v1/status.
constexpr unsigned kStatusParts = StatusSnapshot::kFigures;
std::string statusJson(const StatusSnapshot& state);
// /api/v1/uses: the open uses, only those of module and of client where given (exact match).
constexpr unsigned kUsesParts = StatusSnapshot::kUses;
std::string usesJson(const StatusSnapshot& state, const std::string* module, const std::string* client);
// /api/v1/modules: per module its open uses, distinct clients and seats (null without a count); the seated
// modules also without uses.
constexpr unsigned kModulesParts = StatusSnapshot::kUses;
std::string modulesJson(const StatusSnapshot& state);

}  // namespace status
