#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"

// Requests to a server that runs inside the test process: the UI thread must keep handling events while
// a request is under way, so the client runs on a thread of its own and the test waits in an event loop.

// The port the listening socket is bound to.
inline int boundPort(int listenSocket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Sends text and returns the whole reply once the server has closed, or nothing when it did not answer
// within deadline. Events of the UI thread are handled meanwhile.
inline std::optional<std::string> requestWhileServing(int port, const std::string& text,
                                                      std::chrono::milliseconds deadline) {
    struct Outcome {
        std::atomic<bool> done{false};
        std::optional<std::string> reply;  // written before done is set
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread client([outcome, port, text, deadline] {
        testsupport::Client connection(port);
        if (connection.connected() && connection.send(text)) {
            connection.closeWrite();
            std::string reply = connection.receive(SIZE_MAX, deadline);
            if (connection.closedByPeer()) outcome->reply = reply;
        }
        outcome->done = true;
    });
    // Bounded: the client gives up after deadline.
    while (!outcome->done) QTest::qWait(5);
    client.join();
    return outcome->reply;
}
