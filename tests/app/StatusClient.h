#pragma once

// What the end-to-end tests of the status listener and of Prometheus send and read: usage requests, HTTP
// requests written by hand, JSON, and the output of a command.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace statusclient {

using namespace std::chrono_literals;

// One usage request on a connection of its own; the reply until the server closes.
inline std::string request(long port, const std::string& text) {
    testsupport::Client client(static_cast<int>(port));
    if (!client.connected() || !client.send(text)) return "(no connection)";
    client.closeWrite();
    return client.receive(SIZE_MAX, 10s);
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A chunked body without its chunk lines; what does not parse ends it.
inline std::string unchunked(const std::string& raw) {
    std::string body;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) break;
        const std::size_t size = std::strtoul(raw.substr(at, lineEnd - at).c_str(), nullptr, 16);
        if (size == 0 || lineEnd + 2 + size > raw.size()) break;
        body.append(raw, lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return body;
}

// One HTTP/1.1 request, written by hand so that tests can send what a browser never would.
inline Reply http(int port, const std::string& method, const std::string& target,
                  const std::string& extraHeaders = "") {
    testsupport::Client client(port);
    Reply reply;
    if (!client.connected()) return reply;
    client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
                "\r\n");
    const std::string raw = client.receive(SIZE_MAX, 20s);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    reply.body = raw.substr(headEnd + 4);
    if (reply.header("transfer-encoding") == "chunked") reply.body = unchunked(reply.body);
    return reply;
}

// text with every byte but letters, digits and -._~ as %XX, for a query parameter.
inline std::string urlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

inline Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &root, &errors)) ADD_FAILURE() << "not JSON: " << errors << "\n" << text;
    return root;
}

// Runs a command through the shell and returns its standard output.
inline std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace statusclient
