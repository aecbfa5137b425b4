// Feeds request bytes through the real request protocol, with a real usage store and daily log in a
// temporary installation folder. Each input is what one client sends on one connection: cut into reads
// of at most 255 bytes, as the connection's read loop takes them, until a command closes the connection.
// The replies are dropped, the request-log entries rendered as the log view does.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "log/PendingLogList.h"
#include "platform/Env.h"
#include "platform/MessageBox.h"
#include "server/Protocol.h"
#include "server/RequestEvents.h"
#include "store/License.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kReadSize = 255;

// Keeps the logged requests as the log view would.
class LogCollector : public RequestEvents {
public:
    void requestLogged(const std::string& text) override { pending.append(LogModule(text)); }
    PendingLogList pending;
};

// One installation folder and one store for the whole run, as in the program.
struct Fixture {
    Fixture()
        : root(makeRoot()),
          env{base::Clock::system(), platform::Layout::at(root.string()), {}},
          store(env.layout.database(), env.clock, quiet) {
        platform::setMessageBoxPresenter([](const std::string&, platform::MessageIcon) {});
    }
    static std::filesystem::path makeRoot() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tallykeep-fuzz-XXXXXX";
        std::filesystem::path made = ::mkdtemp(pattern.data());
        std::filesystem::create_directory(made / "License");
        return made;
    }

    std::filesystem::path root;
    platform::Env env;
    // Nothing the store reports matters here; the fuzzer runs quietly.
    struct Quiet final : StoreReports {
        void error(const std::string&) override {}
        void warning(const std::string&) override {}
    } quiet;
    License store;
    LogCollector events;
};

Fixture& fixture() {
    static Fixture* instance = [] {
        auto* made = new Fixture();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fixture().root, ignored);
        });
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const std::string_view input(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
    std::size_t replied = 0;
    const Reply reply = [&](std::string_view text) { replied += text.size(); };
    for (std::size_t at = 0; at < input.size(); at += kReadSize) {
        const std::string_view read = input.substr(at, kReadSize);
        // A request ends at its first NUL byte, as the read loop takes it.
        const std::string request(read.data(), ::strnlen(read.data(), read.size()));
        if (!handleRequest(f.store, f.events, f.env, reply, request)) break;
    }
    for (const LogModule& entry : f.events.pending.takeAll()) (void)entry.displayText();
    return 0;
}
