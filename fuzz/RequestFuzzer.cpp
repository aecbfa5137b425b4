// Feeds request bytes through the real connection handler, with a real usage store and daily log in a
// temporary installation folder. Each input is what one client sends on one connection before it closes
// its side; the replies are read and dropped, the request-log entries rendered as the log view does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/PendingLogList.h"
#include "platform/MessageBox.h"
#include "server/Connection.h"
#include "server/Server.h"
#include "server/ServerHost.h"

namespace {

// What an AF_UNIX stream socket takes at once without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;

class FuzzHost : public ServerHost {
public:
    PendingLogList* pendingLogList() override { return &pending; }
    Server& server() { return createServer(); }

    PendingLogList pending;
};

// One installation folder and one server for the whole run, as in the program.
struct Fixture {
    Fixture() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tallykeep-fuzz-XXXXXX";
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directory(root / "License");
        ::setenv("MORLUN_TALLYKEEP", root.c_str(), 1);
        platform::setMessageBoxPresenter([](const std::string&, platform::MessageIcon) {});
        host.server().setMainWindow(&host);
    }

    std::filesystem::path root;
    FuzzHost host;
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

void drain(int socket) {
    char buffer[512];
    while (::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    if (size > kMaxInput) size = kMaxInput;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    // The client's whole send, then the end of its side: the handler then runs to its end.
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    handleConnection(&f.host.server(), ends[0]);  // closes ends[0]
    drain(ends[1]);
    ::close(ends[1]);
    for (const LogModule& entry : f.host.pending.takeAll()) (void)entry.displayText();
    return 0;
}
