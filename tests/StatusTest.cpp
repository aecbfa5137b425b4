/*
 * Tests the status side of the program: the exposition and JSON writers, address and option
 * parsing, the bearer-token, token-file and Basic checks, the web config and seat file readers,
 * the bodies built from a snapshot, and a live listener. Pure functions are checked with tables of
 * cases that are looped over, so the failing input is streamed into each message. The server tests
 * start a StatusServer in a fixture over a TempInstall on a free loopback port, speak raw HTTP
 * through testsupport::Client, and read answers with readReply. busySnapshot gives the body
 * builders one shared snapshot. parsed and compact turn JSON text into a compact form with keys in
 * sorted order, so comparisons do not depend on the order in which the code wrote them.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "status/BasicAuth.h"
#include "status/Exposition.h"
#include "status/SeatFile.h"
#include "status/StatusAccess.h"
#include "status/StatusBodies.h"
#include "status/StatusOptions.h"
#include "status/StatusServer.h"
#include "status/StatusTransport.h"
#include "status/UseEnder.h"
#include "status/WebConfig.h"
#include "util/Json.h"

using namespace std::chrono_literals;

namespace {

// Only backslash, double quote and line feed are escaped. Tab, carriage return and HTML characters
// pass through as they are. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD) before
// escaping.
TEST(ExpositionTest, LabelValuesEscapeBackslashQuoteAndLineFeedAfterRepairingUtf8) {
    struct Case {
        std::string value;
        std::string written;
    };
    // The invalid cases show how many replacements each gets: a lone FF gives one, a cut two-byte
    // lead C3 gives one, the overlong C0 AF gives one per byte (two), and the surrogate ED A0 80
    // gives one per byte (three).
    const Case cases[] = {
        {"editor", "editor"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nbreak", "line\\nbreak"},
        {"<script>alert(1)</script>", "<script>alert(1)</script>"},
        {"tab\tcr\r", "tab\tcr\r"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The raw value is streamed after the check, so a failure names the case that broke.
    for (const Case& c : cases) EXPECT_EQ(status::Exposition::escapeLabelValue(c.value), c.written) << c.value;
}

// formatValue writes integers without a decimal point and small fractions in plain decimal rather
// than exponent form. It writes infinity as +Inf and keeps a ten-digit integer whole.
TEST(ExpositionTest, ValuesAndLines) {
    EXPECT_EQ(status::Exposition::formatValue(3), "3");
    EXPECT_EQ(status::Exposition::formatValue(0.0005), "0.0005");
    EXPECT_EQ(status::Exposition::formatValue(1.0 / 0.0), "+Inf");
    EXPECT_EQ(status::Exposition::formatValue(1797434784), "1797434784");

    // Lines come out in the order of the calls; text() returns them all joined.
    status::Exposition out;
    // In HELP text a backslash is doubled and a line feed becomes \n; the expected first line
    // shows both.
    out.family("m_total", "counter", "Help with \\ and\nline.");
    out.sample("m_total", {{"module", "a\"b"}, {"reason", "x"}}, 2);
    // The counts are per bucket and are written cumulatively, with the last count belonging to
    // +Inf: 1, then 1+2=3, then 3+3=6. _count repeats the +Inf total of 6, and the sum 4.5 is
    // written as given. No HELP or TYPE line is written for this name.
    out.histogram("d_seconds", {{"command", "connect"}}, {0.1, 1}, {1, 2, 3}, 4.5);
    EXPECT_EQ(out.text(),
              "# HELP m_total Help with \\\\ and\\nline.\n"
              "# TYPE m_total counter\n"
              "m_total{module=\"a\\\"b\",reason=\"x\"} 2\n"
              "d_seconds_bucket{command=\"connect\",le=\"0.1\"} 1\n"
              "d_seconds_bucket{command=\"connect\",le=\"1\"} 3\n"
              "d_seconds_bucket{command=\"connect\",le=\"+Inf\"} 6\n"
              "d_seconds_sum{command=\"connect\"} 4.5\n"
              "d_seconds_count{command=\"connect\"} 6\n");
}

TEST(JsonTest, StringsAreEscapedAndInertInHtml) {
    struct Case {
        std::string text;
        std::string json;
    };
    // The NUL case uses the (pointer, length) constructor with 6, so the embedded zero byte and
    // the two bytes after it are kept.
    const Case cases[] = {
        {"pc01", "\"pc01\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"<img/src=x/onerror=alert(1)>", "\"\\u003cimg/src=x/onerror=alert(1)\\u003e\""},
        {"a&b", "\"a\\u0026b\""},
        {std::string("nul\0\n\x1F", 6), "\"nul\\u0000\\u000a\\u001f\""},
        {"bad\xFE", "\"bad\xEF\xBF\xBD\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
    };
    for (const Case& c : cases) {
        std::string out;
        // appendJsonString appends the quoted, escaped string to out rather than returning it; out
        // starts empty in each round.
        util::appendJsonString(out, c.text, util::JsonStyle::InertInHtml);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

// tallykeep-stats' documents: the short escapes, and < > & as they are.
TEST(JsonTest, PlainStyleUsesShortEscapesAndRepairsUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    // The NUL case has length 8, keeping every control byte after the zero.
    const Case cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"<a&b>\x7F", "\"<a&b>\x7F\""},
        {std::string("nul\0\n\r\t\x1F", 8), "\"nul\\u0000\\n\\r\\t\\u001f\""},
        {"bad\xFE\xE2\x82\xAC", "\"bad\xEF\xBF\xBD\xE2\x82\xAC\""},
    };
    for (const Case& c : cases) {
        std::string out;
        util::appendJsonString(out, c.text, util::JsonStyle::Plain);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

// The writer places every comma and colon, escapes keys as strings are escaped, and breaks lines only where
// asked, after the comma.
TEST(JsonTest, WriterPlacesCommasAndEscapesInItsStyle) {
    // A writer in the HTML-inert style; the key "<k>" below shows that keys are escaped in that
    // style too.
    util::JsonWriter json(util::JsonStyle::InertInHtml);
    json.beginObject();
    json.key("<k>").string("a&b");
    // Empty containers come out as {} and [] with nothing between the brackets.
    json.key("empty").beginObject().endObject();
    json.key("none").beginArray().endArray();
    json.key("list").beginArray();
    // integer takes the largest uint64 and writes all 20 digits. fixed rounds to the given places:
    // 0.005 is expected as 0.01, and two thirds as 0.67.
    json.integer(-3).integer(std::numeric_limits<std::uint64_t>::max()).fixed(0.005, 2).fixed(2.0 / 3, 2);
    // number writes 1e-5 as 1e-05 and zero as 0. null and boolean write the bare words.
    // raw("4.50") is copied as it stands, trailing zero and all.
    json.number(12.5).number(1e-5).number(0).null().boolean(true).boolean(false).raw("4.50");
    json.endArray();
    // lineBreak puts a line feed after the comma that precedes the next element, as in
    // ",\n\"rows\"".
    json.lineBreak().key("rows").beginArray();
    // Before the first row there is no comma, so the line feed follows the "[" directly; the
    // second row gets ",\n".
    for (int row = 0; row < 2; ++row) json.lineBreak().beginObject().key("n").integer(row).endObject();
    json.endArray();
    json.endObject();
    EXPECT_EQ(json.text(),
              "{\"\\u003ck\\u003e\":\"a\\u0026b\",\"empty\":{},\"none\":[],"
              "\"list\":[-3,18446744073709551615,0.01,0.67,12.5,1e-05,0,null,true,false,4.50],\n"
              "\"rows\":[\n{\"n\":0},\n{\"n\":1}]}");

    // take() hands over the finished text; here it holds a nested array and an empty string.
    util::JsonWriter plain(util::JsonStyle::Plain);
    // The plain style keeps < > raw but still escapes the line feed as \n.
    plain.beginArray().string("<a>\n").beginArray().string("").endArray().endArray();
    EXPECT_EQ(plain.take(), "[\"<a>\\n\",[\"\"]]");
}

// Only a numeric IPv4 address or a bracketed IPv6 address is accepted, followed by a port of 1 to
// 65535 in plain digits. Host names, an unbracketed IPv6 address, a missing part, a sign, 0 and
// anything above 65535 are refused.
TEST(StatusOptionsTest, AddressesAndPorts) {
    struct Case {
        const char* text;
        bool valid;
        const char* address;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:9529", true, "127.0.0.1", 9529, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535, false},
        {"192.168.1.10:9529", true, "192.168.1.10", 9529, false},
        {"[::1]:9529", true, "::1", 9529, true},
        {"[::]:9529", true, "::", 9529, false},
        {"[::ffff:127.0.0.1]:9529", true, "::ffff:127.0.0.1", 9529, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:70000", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:+80", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"localhost:9529", false, "", 0, false},
        {"::1:9529", false, "", 0, false},
        {":9529", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Case& c : cases) {
        const std::optional<StatusOptions> parsed = parseStatusAddress(c.text);
        // The ASSERT ends the test once acceptance is wrong, so the fields are never checked on a
        // result that should not exist; refused cases skip the field checks through the continue.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->address, c.address) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(isLoopbackAddress(parsed->address), c.loopback) << c.text;
    }
}

// authorized wants the scheme "Bearer" with that exact case, one space, and the token with nothing
// before or after it.
TEST(StatusServerTest, BearerTokenMustMatchExactly) {
    const std::string token = "s3cret";
    EXPECT_TRUE(StatusAccess::authorized("Bearer s3cret", token));
    // The refused headers cover a missing or empty token, a prefix, a trailing space, an extra
    // character, a lowercase scheme, a different scheme, a case change in the token and a bare
    // token.
    for (const char* header : {"", "Bearer", "Bearer ", "Bearer s3cre", "Bearer s3cret ", "Bearer s3cretX",
                               "bearer s3cret", "Basic s3cret", "Bearer S3cret", "s3cret"}) {
        EXPECT_FALSE(StatusAccess::authorized(header, token)) << header;
    }
    // An empty expected token never authorizes, even when the header's tail is just as empty.
    EXPECT_FALSE(StatusAccess::authorized("Bearer ", ""));
}

// The modules whose open uses stay in the metrics at 0: those a connect opened a use of, or open at a look.
// The token file is one private line; whatever else stands at its path is refused without waiting on it.
TEST(StatusServerTest, TokenFileMustBeASmallPrivateRegularFile) {
    // Each case builds something at the same path, then reads it; the expected result is either
    // the token or "failed: " followed by the problem text.
    testsupport::TempInstall install;
    const std::filesystem::path path = install.root() / "token";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string result;  // the token, or the problem after "failed: "
    };
    // write puts the bytes unchanged and then sets owner read/write only, so the first cases pass
    // the permission check.
    const auto write = [&](const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    // Surrounding spaces and CR LF are trimmed from the token. A blank line counts as empty. 6 +
    // 5000 bytes passes the 4 KiB limit. A FIFO and a missing path are refused by their kind.
    const Case cases[] = {
        {"token", [&] { write(" s3cret\r\n"); }, "s3cret"},
        {"blank", [&] { write(" \n"); }, "failed: is empty"},
        {"large", [&] { write("s3cret" + std::string(5000, ' ')); }, "failed: is larger than 4 KiB"},
        {"shared",
         [&] {
             // The shared case writes without write() and then opens the mode to every bit, to
             // reach the group/other permission refusal.
             std::ofstream(path) << "s3cret";
             std::filesystem::permissions(path, std::filesystem::perms::all);
         },
         "failed: is readable or writable by group or others (chmod 600 it)"},
        {"fifo", [&] { ::mkfifo(path.c_str(), 0600); }, "failed: is not a file"},
        {"missing", [] {}, "failed: cannot be read: No such file or directory"},
    };
    // The cases run in order at one path, so each starts from a removed path.
    for (const Case& c : cases) {
        // Removing first clears a FIFO or file left by the previous case; mkfifo would fail on an
        // existing path, and the "missing" case relies on nothing being there.
        std::filesystem::remove(path);
        c.make();
        const auto token = StatusAccess::readTokenFile(path.string());
        // Both outcomes fold into one string, so a single expected column covers tokens and
        // problems alike.
        EXPECT_EQ(token.ok() ? token.value() : "failed: " + token.status().text(), c.result) << c.name;
    }
}

TEST(RequestMetricsTest, ModulesSeenAreThoseConnectedOrOpenUpToTheLimit) {
    using namespace std::chrono_literals;
    // The metrics get no upstream pointer and a callback that returns 1 for every module name.
    RequestMetrics metrics(nullptr, [](const std::string&) { return std::size_t{1}; });
    // A connect that ends "ok" records its module. A connect that answers "already_registered"
    // opened nothing and is not recorded, and isconnect names no module.
    metrics.requestHandled("connect", "editor", "ok", 1ms);
    metrics.requestHandled("connect", "draw", "already_registered", 1ms);  // opened nothing
    metrics.requestHandled("isconnect", "", "ok", 1ms);
    // modulesSeen joins the remembered connects with the modules in the given map and returns them
    // sorted: editor from the connect, viewer from the map.
    EXPECT_EQ(metrics.modulesSeen({{"viewer", 1}}), (std::vector<std::string>{"editor", "viewer"}));
    // viewer stays after an empty map, so a module seen in a map once is remembered like a
    // connect.
    EXPECT_EQ(metrics.modulesSeen({}), (std::vector<std::string>{"editor", "viewer"}));  // also once ended
    // Connecting kModulesRemembered made-up modules pushes the remembered set well past its
    // capacity.
    for (std::size_t i = 0; i < RequestMetrics::kModulesRemembered; ++i) {
        metrics.requestHandled("connect", "made-up-" + std::to_string(i), "ok", 1ms);
    }
    // However many names have come, the list never grows beyond kModulesRemembered, even with a
    // new one in the map.
    EXPECT_EQ(metrics.modulesSeen({{"late", 1}}).size(), RequestMetrics::kModulesRemembered);
}

// Made by htpasswd -nbB -C 4 and by Python's bcrypt.hashpw(rounds=4).
constexpr const char* kAliceHash = "$2y$04$KkOEE1aK/lxcmPKhu15u8OqoKW6THOLtpm4/CeLHrs2IrhJnn52UC";  // right horse
constexpr const char* kBobHash = "$2b$04$8BUhXDE7t50QROapbvY3HeH3.MxRyphvK8GCgyvRd4dAFuQnGrQQq";    // battery staple

// Base64-encodes the user:password pair for a Basic Authorization header. Each byte is shifted
// into bits, and whenever 6 or more bits wait, the top 6 are emitted. Leftover bits are padded
// with zeros to 6, and '=' fills the output to a multiple of 4. Example "a:": 0x61 gives Y with 2
// bits left, 0x3A gives T with 4 left, and the padded tail gives o, so "YTo=".
std::string basic(const std::string& pair) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    // bits keeps growing, but only its lowest count bits are ever read through the mask, so high
    // bits lost from the unsigned value do no harm.
    for (unsigned char c : pair) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
    }
    // count is 2 or 4 here: 1 or 2 leftover bytes, padded by 2 or 1 '=' below.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return "Basic " + out;
}

// verify returns the user name on success and an empty string on every failure.
TEST(BasicAuthTest, OnlyTheRightPasswordOfAKnownUserVerifies) {
    // Two users with bcrypt hashes; the comments by the hashes name the passwords the cases below
    // use.
    BasicAuth users({{"alice", kAliceHash}, {"bob", kBobHash}});
    struct Case {
        std::string header;
        std::string user;
    };
    // Refused: another user's password, a prefix of the right one, an empty password, an unknown
    // user, no colon, an empty user, undecodable base64, a lowercase scheme (the substr(6) keeps
    // only the encoded part after "Basic "), a Bearer header and an empty header.
    for (const Case& c :
         {Case{basic("alice:right horse"), "alice"}, Case{basic("bob:battery staple"), "bob"},
          Case{basic("alice:right horse"), "alice"},  // remembered
          Case{basic("alice:battery staple"), ""}, Case{basic("alice:right hors"), ""}, Case{basic("alice:"), ""},
          Case{basic("carol:right horse"), ""}, Case{basic("alice"), ""}, Case{basic(":right horse"), ""},
          Case{"Basic !!!", ""}, Case{"basic " + basic("alice:right horse").substr(6), ""},
          Case{"Bearer right horse", ""}, Case{"", ""}}) {
        // The third case repeats alice's right pair and must still verify after her first success.
        EXPECT_EQ(users.verify(c.header), c.user) << c.header;
    }
    // matches checks a password against a hash directly; text that is no hash gives false rather
    // than an error.
    EXPECT_TRUE(BasicAuth::matches("right horse", kAliceHash));
    EXPECT_FALSE(BasicAuth::matches("right horse", kBobHash));
    EXPECT_FALSE(BasicAuth::matches("right horse", "not a hash"));
}

// Each test reads a web.yml written into the install folder, beside placeholder certificate, key
// and CA files.
class WebConfigTest : public ::testing::Test {
protected:
    // The placeholder files hold one byte each; the tests below expect configs naming them to be
    // accepted, so only their presence and readability are relied on.
    void SetUp() override {
        folder_ = install_.root();
        for (const char* name : {"server.pem", "server.key", "ca.pem"}) std::ofstream(folder_ / name) << "x";
    }
    // Overwrites web.yml with text and reads it by full path, so relative names in it resolve
    // against the install folder.
    base::Result<WebConfig> read(const std::string& text) {
        std::ofstream(folder_ / "web.yml") << text;
        return readWebConfig((folder_ / "web.yml").string());
    }

    testsupport::TempInstall install_;
    std::filesystem::path folder_;
};

// The key file is given as an absolute path, while the cert file is given relative to the config.
TEST_F(WebConfigTest, ReadsTheToolkitKeysWithItsDefaults) {
    const auto plain =
        read("tls_server_config:\n  cert_file: server.pem\n  key_file: " + (folder_ / "server.key").string() + "\n");
    ASSERT_TRUE(plain.ok()) << plain.status().text();
    ASSERT_TRUE(plain.value().tls);
    EXPECT_EQ(plain.value().tls->certFile, (folder_ / "server.pem").string());  // from the config's folder
    EXPECT_EQ(plain.value().tls->keyFile, (folder_ / "server.key").string());
    EXPECT_EQ(plain.value().tls->minVersion, 0x0303);  // TLS 1.2
    // max_version defaults to 0 when it is not given.
    EXPECT_EQ(plain.value().tls->maxVersion, 0);
    EXPECT_EQ(plain.value().tls->clientAuth, WebConfig::ClientAuth::NoClientCert);

    // The full config sets every supported key: client certificates with a CA, TLS13 at both ends,
    // http2, two headers and one user.
    const auto full = read(std::string("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                                       "  min_version: TLS13\n  max_version: TLS13\n"
                                       "http_server_config:\n  http2: true\n  headers:\n"
                                       "    X-Frame-Options: SameOrigin\n    Strict-Transport-Security: max-age=60\n"
                                       "basic_auth_users:\n  alice: ") +
                           kAliceHash + "\n");
    ASSERT_TRUE(full.ok()) << full.status().text();
    EXPECT_EQ(full.value().tls->clientAuth, WebConfig::ClientAuth::RequireAndVerifyClientCert);
    EXPECT_EQ(full.value().tls->clientCaFile, (folder_ / "ca.pem").string());
    // TLS13 is read as 0x0304, one above the 0x0303 default shown before.
    EXPECT_EQ(full.value().tls->minVersion, 0x0304);
    EXPECT_EQ(full.value().users, (std::map<std::string, std::string>{{"alice", kAliceHash}}));
    // Both configured headers are kept.
    EXPECT_EQ(full.value().headers.size(), 2u);

    // An empty file is a valid config with no TLS and no users.
    const auto empty = read("");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value().tls);
    EXPECT_TRUE(empty.value().users.empty());
}

// Each case's text is searched for as a fragment of the error, so only the part naming the problem
// is fixed, including the key path or value it names.
TEST_F(WebConfigTest, RefusesWhatItCannotHonourNamingIt) {
    const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
    struct Case {
        std::string text;
        std::string says;
    };
    for (const Case& c : {
             // The refusals cover bad YAML, wrong node kinds, unknown keys at either level, keys
             // that are known but not honoured, a missing key file, an unreadable cert, a bad
             // client_auth_type, a verifying mode without CA, an unknown or inverted TLS version,
             // a reserved or invalid header, and a user whose value is no bcrypt hash.
             Case{"tls_server_config: [", "is not valid YAML"},
             Case{"tls_server_config: [a]\n", "'tls_server_config' that is not a map"},
             Case{"tls_config:\n  cert_file: a\n", "unknown key 'tls_config'"},
             Case{tls + "  cert_fil: a\n", "unknown key 'tls_server_config.cert_fil'"},
             Case{tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "'tls_server_config.cipher_suites', which this"},
             Case{tls + "  client_allowed_sans: [a]\n", "'tls_server_config.client_allowed_sans', which this"},
             Case{"tls_server_config:\n  cert_file: server.pem\n", "without key_file"},
             Case{"tls_server_config:\n  cert_file: none.pem\n  key_file: server.key\n",
                  "names tls_server_config.cert_file " + (folder_ / "none.pem").string() + ", which cannot be read"},
             Case{tls + "  client_auth_type: Always\n", "unknown tls_server_config.client_auth_type 'Always'"},
             Case{tls + "  client_auth_type: VerifyClientCertIfGiven\n", "but no client_ca_file"},
             Case{tls + "  min_version: TLS14\n", "unknown TLS version 'TLS14'"},
             Case{tls + "  min_version: TLS13\n  max_version: TLS12\n", "max_version below its min_version"},
             Case{"http_server_config:\n  headers:\n    Server: x\n",
                  "the header 'Server', which cannot be configured"},
             Case{"http_server_config:\n  headers:\n    X-Frame-Options: allow\n", "invalid value for the header"},
             Case{"http_server_config:\n  keep_alive: true\n", "unknown key 'http_server_config.keep_alive'"},
             Case{"basic_auth_users:\n  alice: secret\n", "user 'alice' that is not a bcrypt hash"},
             Case{"basic_auth_users: [alice]\n", "'basic_auth_users' that is not a map"},
         }) {
        // read overwrites web.yml each round, so every case is judged alone.
        const auto config = read(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        // On failure the whole error text is printed after the case for comparison.
        EXPECT_NE(config.status().text().find(c.says), std::string::npos) << c.text << "\n" << config.status().text();
    }
    // A config path that does not exist is refused with a "cannot be read" error.
    EXPECT_NE(readWebConfig((folder_ / "nothing.yml").string()).status().text().find("cannot be read"),
              std::string::npos);
}

// Neither the config nor a file it names is waited on or read without end; a deep nesting is no crash.
TEST_F(WebConfigTest, RefusesFilesThatAreNoSmallRegularFiles) {
    // The FIFO serves both as a config path and as the cert file of a config; a blocking open of
    // it would hang the test.
    const std::filesystem::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string says;
    };
    // The header plus 2^20 spaces is just past the 1 MiB limit.
    std::ofstream(folder_ / "large.yml") << "basic_auth_users:\n" << std::string(1 << 20, ' ');
    // 100000 open brackets, never closed, must give a YAML error rather than overflow a stack.
    std::ofstream(folder_ / "deep.yml") << "basic_auth_users: " << std::string(100000, '[');
    // cert_file names the FIFO relative to the folder; the error is expected to name its full
    // path.
    std::ofstream(folder_ / "fifo-cert.yml") << "tls_server_config:\n  cert_file: fifo\n  key_file: server.key\n";
    // /dev/zero is a character device with endless content, refused like the FIFO by its kind.
    for (const Case& c :
         {Case{fifo.string(), "is not a regular file"}, Case{"/dev/zero", "is not a regular file"},
          Case{(folder_ / "large.yml").string(), "is larger than 1 MiB"},
          Case{(folder_ / "deep.yml").string(), "is not valid YAML"},
          Case{(folder_ / "fifo-cert.yml").string(),
               "names tls_server_config.cert_file " + fifo.string() + ", which is not a regular file"}}) {
        const auto config = readWebConfig(c.path);
        ASSERT_FALSE(config.ok()) << c.path;
        EXPECT_NE(config.status().text().find(c.says), std::string::npos) << c.path << "\n" << config.status().text();
    }
}

// The first line a call writes on standard error.
template <typename Call>
std::string firstErrorLine(Call call) {
    // Only one capture of standard error can be active at a time.
    testing::internal::CaptureStderr();
    call();
    const std::string errors = testing::internal::GetCapturedStderr();
    // Without a line feed, find gives npos and substr keeps the whole capture.
    return errors.substr(0, errors.find('\n'));
}

// An entry that is no seat count costs only its own module; a file that cannot be used as a whole keeps the
// seats read before (none at first), each said in one line naming the file.
TEST(SeatFileTest, BadEntriesAreLeftOutAndABadFileKeepsTheSeatsInUse) {
    // Each test writes seats.json under the License folder of a fresh install.
    testsupport::TempInstall install;
    const std::filesystem::path path = install.root() / "License" / "seats.json";
    // Removing first replaces a FIFO or a link to /dev/zero left by an earlier case, so the write
    // never goes through them.
    const auto write = [&](const std::string& text) {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << text;
    };
    // The SeatFile is created before any file exists at its path.
    SeatFile seats(path.string());
    EXPECT_EQ(seats.current(), nullptr);  // optional: no file, no seats

    // cad (-1) and view (2.5) are not positive integers and are dropped by name, while draw and
    // edit are kept.
    write(R"({"seats": {"cad": -1, "draw": 4, "view": 2.5, "edit": 7}})");
    EXPECT_EQ(firstErrorLine([&] { seats.reloadNow(); }),
              "Seat file " + path.string() +
                  ": the seats of \"cad\" and \"view\" are not positive integers; the other modules' seats are shown");
    // The seats every later failing reload must leave in place.
    const SeatFile::Seats inUse{{"draw", 4}, {"edit", 7}};
    ASSERT_NE(seats.current(), nullptr);
    EXPECT_EQ(*seats.current(), inUse);

    struct Case {
        const char* name;
        std::function<void()> make;
        std::string problem;
    };
    // Each case breaks the file as a whole: nesting 100000 deep, valid JSON padded past 1 MiB, a
    // FIFO, a link to a device, and a "seats" member that is a number.
    const Case cases[] = {
        {"deep", [&] { write(R"({"seats": )" + std::string(100000, '[') + std::string(100000, ']') + "}"); },
         "not JSON: nested too deeply"},
        {"large", [&] { write(R"({"seats": {"cad": 3}})" + std::string(1 << 20, ' ')); }, "is larger than 1 MiB"},
        {"fifo",
         [&] {
             std::filesystem::remove(path);
             ::mkfifo(path.c_str(), 0600);
         },
         "is not a regular file"},
        {"device",
         [&] {
             std::filesystem::remove(path);
             // The link resolves to /dev/zero, so it is refused by what it points to and not by
             // being a link.
             std::filesystem::create_symlink("/dev/zero", path);
         },
         "is not a regular file"},
        {"not an object", [&] { write(R"({"seats": 3})"); }, "no object \"seats\" at the top level"},
    };
    // The same SeatFile goes through every case, so each failure must still leave the seats read
    // at the start.
    for (const Case& c : cases) {
        c.make();
        EXPECT_EQ(
            firstErrorLine([&] { seats.reloadNow(); }),
            "Seat file " + path.string() + ": " + c.problem + "; the seats read before stay in use until it is fixed")
            << c.name;
        ASSERT_NE(seats.current(), nullptr) << c.name;
        EXPECT_EQ(*seats.current(), inUse) << c.name;

        // A fresh SeatFile over the same bad file has nothing read before, so it reports the other
        // ending and shows no seats.
        SeatFile first(path.string());
        // The message is captured around current(), so the first read of a new SeatFile happens
        // when current() is asked.
        EXPECT_EQ(firstErrorLine([&] { EXPECT_EQ(first.current(), nullptr) << c.name; }),
                  "Seat file " + path.string() + ": " + c.problem + "; no seats are shown until it is fixed")
            << c.name;
    }
}

// take looks at argv[i] and may move i past a value it consumed. finish then checks how the
// options combine and returns the options or an error whose message begins with the problem.
TEST(StatusOptionParserTest, TakesTheStatusOptionsAndSaysWhatIsWrong) {
    struct Case {
        std::vector<const char*> arguments;
        std::string problem;  // empty: accepted
        std::vector<std::string> admins;
    };
    // Values come as a separate argument or after '=', --status-admins is split on commas, and
    // --web.config.file and --reports-dir depend on --status.
    for (const Case& c : {
             Case{{"--status", "127.0.0.1:9529"}, "", {}},
             Case{{"--status=127.0.0.1:9529", "--web.config.file=web.yml", "--status-admins", "alice,bob"},
                  "",
                  {"alice", "bob"}},
             Case{{"--status", "127.0.0.1:9529", "--status", "127.0.0.1:9530"}, "--status given twice", {}},
             Case{{"--status"}, "--status needs a value", {}},
             Case{{"--web.config.file", "web.yml"}, "--web.config.file needs --status", {}},
             Case{{"--status", "127.0.0.1:9529", "--status-admins", "alice"},
                  "--status-admins needs --web.config.file",
                  {}},
             Case{{"--status", "127.0.0.1:9529", "--web.config.file", "w", "--status-admins", "alice,,bob"},
                  "--status-admins wants USER[,USER...]",
                  {}},
             Case{{"--status", "localhost:9529"}, "--status wants ADDR:PORT", {}},
             Case{{"--reports-dir", "/var/lib/tallykeep/reports"}, "--reports-dir needs --status", {}},
             Case{{"--status", "127.0.0.1:9529", "--reports-dir"}, "--reports-dir needs a value", {}},
         }) {
        // The program name fills argv[0], as in a real command line, and the loop starts at 1.
        std::vector<const char*> argv{"program"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        StatusOptionParser parser;
        // i is passed by reference, so a value taken with its option is skipped by the next ++i.
        // Every argument must be taken, including a trailing "--status" with no value, whose
        // problem comes from finish.
        for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
            ASSERT_TRUE(parser.take(static_cast<int>(argv.size()), argv.data(), i)) << argv[i];
        }
        const auto options = parser.finish();
        EXPECT_EQ(options.ok(), c.problem.empty()) << c.arguments.front();
        if (!options.ok()) {
            // The problem must begin the message, position 0, not just appear in it.
            EXPECT_EQ(options.status().message().find(c.problem), 0u) << options.status().message();
            continue;
        }
        // admins keeps the given order and holds no empty entries.
        EXPECT_EQ(options.value()->admins, c.admins);
    }
    // The = form for --reports-dir with argc given as 4.
    const char* reports[] = {"program", "--status", "127.0.0.1:9529", "--reports-dir=/srv/reports"};
    StatusOptionParser withReports;
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(withReports.take(4, reports, i));
    EXPECT_EQ(withReports.finish().value()->reportsDir, "/srv/reports");
    StatusOptionParser other;
    // An argument that only begins like --status is not taken, and take returns false.
    const char* argv[] = {"program", "--statuses"};
    int i = 1;
    EXPECT_FALSE(other.take(2, argv, i));
}

// A snapshot as a busy program gives it: names from the network, seats with one module unused.
StatusSnapshot busySnapshot() {
    // Carries names with a quote and a backslash, a client name and folder with '<', a confirmed
    // time that is not a time, and the client pc01 with two uses. Seats name viewer, which has no
    // open use, and modulesSeen names draw, which has none open either.
    StatusSnapshot state;
    state.version = "2.1";
    state.revision = "0123456789ab";
    state.started = 1700000000;  // 2023-11-14 22:13:20 UTC
    state.now = 1700000090;
    state.utcOffset = 3600;
    state.zone = "CET";
    state.active = true;
    state.listening = true;
    state.port = 7529;
    state.installationFolder = "/srv/<tally>";
    state.counts.perModule = {{"editor", 2}, {"a\"b\\c", 1}};
    state.counts.clients = 2;
    // The four closed counts come out in the metrics as disconnect 5, stale 3, retention 1 and
    // admin 2.
    state.closed = {5, 3, 1, 2};
    state.pendingWrites = 4;
    state.writeFailures = 6;
    state.databaseUp = true;
    state.lastCommitTime = 1700000089.25;
    state.oldestPendingWriteSeconds = 0.5;
    state.connectionsOpen = 7;
    state.connectionsEvicted = 8;
    state.connectionsLimit = 1000;
    state.modulesSeen = {"draw", "editor"};  // draw's uses have ended
    // The process figures in order: CPU seconds, resident bytes, virtual bytes, open fds and max
    // fds, as the metrics test expects them.
    state.process = platform::ProcessFigures{12.5, 4096000, 81920000, 23, 1024};
    state.seats = std::make_shared<const SeatFile::Seats>(SeatFile::Seats{{"editor", 2}, {"viewer", 9}});
    // Three open uses: editor twice from pc01, and one for the escaped module from the tag-like
    // client.
    state.uses = std::make_shared<const std::vector<StatusSnapshot::Use>>(std::vector<StatusSnapshot::Use>{
        {"pc01", 11, "editor", "2023-11-14 22:13:30", "2023-11-14 22:14:30", "", {}},
        {"<img/src=x>", 12, "a\"b\\c", "2023-11-14 22:13:40", "not a time", "", {}},
        {"pc01", 13, "editor", "2023-11-14 22:13:50", "2023-11-14 22:14:50", "", {}},
    });
    // Preformatted request families, copied into the metrics text as given.
    state.requestFamilies = "# HELP r_total R.\n# TYPE r_total counter\nr_total 1\n";
    return state;
}

// Parses with strictRoot and failIfExtra, so anything after the root value fails. A failure is an
// EXPECT and the null root is still returned, so the calling test goes on.
Json::Value parsed(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors << "\n" << text;
    return root;
}

// Writes with empty indentation. Json::Value keeps object members ordered by key, so the text has
// keys in sorted order, as every expected string below does.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Each expected line is searched for on its own, so the test fixes the contents and escaping of
// lines but not their order.
TEST(StatusBodiesTest, MetricsTextHoldsEveryFamilyWithNamesEscapedAndSeatedModulesAtZero) {
    const std::string text = status::metricsText(busySnapshot());
    // uses_open covers the union of open modules, seen modules (draw) and seated modules (viewer),
    // with 0 for those that have no use.
    for (const char* line : {
             "tallykeep_build_info{version=\"2.1\",revision=\"0123456789ab\"} 1\n",
             "process_cpu_seconds_total 12.5\n",
             "process_resident_memory_bytes 4096000\n",
             "process_virtual_memory_bytes 81920000\n",
             "process_open_fds 23\n",
             "process_max_fds 1024\n",
             "process_start_time_seconds 1700000000\n",
             "tallykeep_active 1\n",
             "tallykeep_listening 1\n",
             "tallykeep_listen_port 7529\n",
             "tallykeep_uses_open{module=\"a\\\"b\\\\c\"} 1\n",
             "tallykeep_uses_open{module=\"draw\"} 0\n",
             "tallykeep_uses_open{module=\"editor\"} 2\n",
             "tallykeep_uses_open{module=\"viewer\"} 0\n",
             "tallykeep_clients_open 2\n",
             "r_total 1\n",
             "tallykeep_uses_closed_total{reason=\"disconnect\"} 5\n",
             "tallykeep_uses_closed_total{reason=\"stale\"} 3\n",
             "tallykeep_uses_closed_total{reason=\"retention\"} 1\n",
             "tallykeep_uses_closed_total{reason=\"admin\"} 2\n",
             "tallykeep_db_write_failures_total 6\n",
             "tallykeep_database_up 1\n",
             "tallykeep_pending_writes 4\n",
             "tallykeep_oldest_pending_write_seconds 0.5\n",
             "tallykeep_last_commit_timestamp_seconds 1700000089.25\n",
             "tallykeep_connections_open 7\n",
             "tallykeep_connections_evicted_total 8\n",
             "tallykeep_connections_limit 1000\n",
             "tallykeep_seats{module=\"editor\"} 2\n",
             "tallykeep_seats{module=\"viewer\"} 9\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Without seat counts there is no seats family and no module beyond those open or seen.
    StatusSnapshot unseated = busySnapshot();
    // Without seats there is no seats family, and viewer, known only from the seats, appears
    // nowhere.
    unseated.seats.reset();
    const std::string plain = status::metricsText(unseated);
    EXPECT_EQ(plain.find("tallykeep_seats"), std::string::npos);
    EXPECT_EQ(plain.find("viewer"), std::string::npos);
    // Without figures of the process, no process family beyond its start time.
    StatusSnapshot unknown = busySnapshot();
    // Without process figures only process_start_time_seconds remains, taken from the snapshot's
    // start.
    unknown.process.reset();
    const std::string without = status::metricsText(unknown);
    EXPECT_EQ(without.find("process_cpu"), std::string::npos);
    // The start time is still written because it comes from state.started and not from the process
    // figures.
    EXPECT_NE(without.find("process_start_time_seconds"), std::string::npos);
}

// The backup families are there only while backups are taken, the period with them, so that an alert on
// the backups' age stays silent where there are none.
TEST(StatusBodiesTest, BackupFamiliesOnlyWhileBackupsAreTaken) {
    // busySnapshot sets no backups, so not even the word appears in the text.
    EXPECT_EQ(status::metricsText(busySnapshot()).find("backup"), std::string::npos);
    StatusSnapshot backedUp = busySnapshot();
    // The leading true turns the families on; the other fields are the count 3, the failures 1,
    // the last backup time and the period 21600 seconds, as the expected lines show.
    backedUp.backups = {true, 3, 1, 1700000060, 21600};
    const std::string text = status::metricsText(backedUp);
    // Each family is expected with its TYPE line directly before its sample.
    for (const char* line : {
             "# TYPE tallykeep_backups_total counter\ntallykeep_backups_total 3\n",
             "# TYPE tallykeep_backup_failures_total counter\ntallykeep_backup_failures_total 1\n",
             "# TYPE tallykeep_last_backup_timestamp_seconds gauge\ntallykeep_last_backup_timestamp_seconds "
             "1700000060\n",
             "# TYPE tallykeep_backup_period_seconds gauge\ntallykeep_backup_period_seconds 21600\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// uses_open is 3, the sum of the per-module counts 2 and 1. The epoch times come out in UTC ISO
// form, and the '<' in the folder survives the round trip through the escape.
TEST(StatusBodiesTest, JsonDocumentsFromOneSnapshot) {
    const StatusSnapshot state = busySnapshot();
    // parsed and compact make the comparison independent of key order and of the HTML-inert
    // escapes.
    EXPECT_EQ(compact(parsed(status::statusJson(state))),
              R"({"active":true,"clients_open":2,"db_write_failures":6,"installation_folder":"/srv/<tally>",)"
              R"("listening":true,)"
              R"("now":"2023-11-14T22:14:50Z","pending_writes":4,"port":7529,"started":"2023-11-14T22:13:20Z",)"
              R"("uses_open":3,"utc_offset_seconds":3600,"version":"2.1","zone":"CET"})");

    // Filters are exact; a time the store did not write is passed on as text.
    const std::string all = status::usesJson(state, nullptr, nullptr);
    EXPECT_EQ(all.find('<'), std::string::npos);  // inert in HTML
    // The second use shows "not a time" passed on unchanged under "confirmed", while its start is
    // rewritten in ISO form.
    EXPECT_EQ(compact(parsed(all)["uses"][1]),
              R"({"client":"<img/src=x>","confirmed":"not a time","module":"a\"b\\c","pid":12,)"
              R"("start":"2023-11-14T22:13:40Z"})");
    struct Case {
        const char* module;
        const char* client;
        std::vector<unsigned> pids;
    };
    // A null pointer means no filter. Matching is exact ("edit" finds nothing), and both filters
    // together must match the same use.
    for (const Case& c :
         {Case{nullptr, nullptr, {11, 12, 13}}, Case{"editor", nullptr, {11, 13}}, Case{nullptr, "pc01", {11, 13}},
          Case{"editor", "<img/src=x>", {}}, Case{"edit", nullptr, {}}}) {
        // The strings outlive the call, so the pointers handed to usesJson stay valid.
        const std::string module = c.module ? c.module : "", client = c.client ? c.client : "";
        const Json::Value reply =
            parsed(status::usesJson(state, c.module ? &module : nullptr, c.client ? &client : nullptr));
        std::vector<unsigned> pids;
        for (const Json::Value& use : reply["uses"]) pids.push_back(use["pid"].asUInt());
        EXPECT_EQ(pids, c.pids) << module << "|" << client;
    }

    // One row per module that is open or seated, sorted by name. clients counts distinct clients,
    // so editor's two pc01 uses give clients 1 and uses 2. A module with no seat count gets null,
    // and viewer is seated with 0 and 0. draw, only seen, has no row.
    EXPECT_EQ(compact(parsed(status::modulesJson(state))),
              R"({"modules":[{"clients":1,"module":"a\"b\\c","seats":null,"uses":1},)"
              R"({"clients":1,"module":"editor","seats":2,"uses":2},)"
              R"({"clients":0,"module":"viewer","seats":9,"uses":0}]})");
    // An empty snapshot gives an empty array, compared as exact text with no spaces.
    EXPECT_EQ(status::modulesJson(StatusSnapshot{}), R"({"modules":[]})");
}

// A source with nothing open, for the listener's own behaviour.
class EmptySource : public StatusSource {
public:
    // fill sets only what the listener tests need.
    void fill(StatusSnapshot& state) override {
        state.listening = true;
        state.port = 7529;
        state.installationFolder = "/nowhere";
    }
    std::vector<Use> openUses() override { return {}; }
};

// A source that counts what is asked of it.
class CountingSource : public StatusSource {
public:
    // fill counts each call and sets the port that shows a fill happened.
    void fill(StatusSnapshot& state) override {
        ++fills;
        state.port = 7529;
        state.counts.perModule = {{"editor", 1}};
    }
    // Each call counts as a copy of the open uses and returns one editor use.
    std::vector<Use> openUses() override {
        ++copies;
        return {{"pc01", 11, "editor", "2023-11-14 22:13:30", "2023-11-14 22:14:30", "", {}}};
    }
    int fills = 0, copies = 0;
};

// Each reply reads the parts its body shows and no more: the JSON bodies never read the process figures, only
// the uses lists copy the open uses.
TEST(StatusServerTest, ASnapshotReadsOnlyThePartsItsBodyNeeds) {
    // snapshot takes a set of parts and asks the source only for those.
    testsupport::TempInstall install;
    CountingSource source;
    // No extra services, version "1.0", which every snapshot must carry.
    StatusServer server(install.env(), source, nullptr, nullptr, "1.0");
    struct Case {
        unsigned parts;
        int fills, copies;
        bool process;
    };
    // The status parts fill without copying uses. The uses and modules parts copy uses without
    // filling. The metrics parts fill and read the process figures.
    for (const Case& c : {Case{status::kStatusParts, 1, 0, false}, Case{status::kUsesParts, 0, 1, false},
                          Case{status::kModulesParts, 0, 1, false}, Case{status::kMetricsParts, 1, 0, true}}) {
        // The counters are reset in every round, so each case counts only its own calls.
        source.fills = source.copies = 0;
        const StatusSnapshot state = server.snapshot(c.parts);
        EXPECT_EQ(source.fills, c.fills) << c.parts;
        // A copy of the open uses younger than the reuse time serves the next request as well.
        EXPECT_LE(source.copies, c.copies) << c.parts;
        // uses is present exactly when the parts ask for it, even when served from the copy the
        // previous round made.
        EXPECT_EQ(state.uses != nullptr, c.copies == 1) << c.parts;
        // Port 7529 comes only from fill, so a case that did not fill keeps 0.
        EXPECT_EQ(state.port, c.fills == 1 ? 7529 : 0) << c.parts;
        EXPECT_EQ(state.process.has_value(), c.process) << c.parts;
        EXPECT_EQ(state.version, "1.0");
    }
}

// Starts a server with no web config on a free loopback port.
class StatusServerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = testsupport::freePort();
        // The dereference relies on the loopback text parsing; start must succeed, or the test
        // stops.
        ASSERT_TRUE(server_.start(*parseStatusAddress("127.0.0.1:" + std::to_string(port_))));
    }

    testsupport::TempInstall install_;
    EmptySource source_;
    // Declared after install_ and source_, so both are built before the server that uses them and
    // destroyed after it.
    StatusServer server_{install_.env(), source_, nullptr, nullptr, "1.0"};
    int port_ = 0;
};

// Silent and slow clients are cut off; past the threads and the queue, connections get 503 at once.
TEST_F(StatusServerLimits, SlowClientsTimeOutAndAFloodIsTurnedAway) {
    std::vector<std::unique_ptr<testsupport::Client>> silent;
    // kPeerConnections clients that connect and send nothing.
    for (std::size_t i = 0; i < StatusTransport::kPeerConnections; ++i) {
        silent.push_back(std::make_unique<testsupport::Client>(port_));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Once every one of them is accepted and queued, the next is turned away. A slow machine may still be
    // accepting the first ones: a newcomer that is queued instead joins the silent ones.
    bool turnedAway = false;
    // Each newcomer gets a second to receive the 12 bytes "HTTP/1.1 503", at most 20 times.
    for (int attempt = 0; attempt < 20 && !turnedAway; ++attempt) {
        auto next = std::make_unique<testsupport::Client>(port_);
        ASSERT_TRUE(next->connected());
        // substr makes the comparison against exactly the first 12 bytes received.
        turnedAway = next->receive(12, 1s).substr(0, 12) == "HTTP/1.1 503";
        if (!turnedAway) silent.push_back(std::move(next));
    }
    EXPECT_TRUE(turnedAway);

    // One that sends a byte a second never finishes its request within the deadline: it is closed while it
    // still sends, its bytes never putting the deadline off.
    for (auto& client : silent) client->send("G");
    // One byte a second keeps the client from idling out but never completes a request. The loop
    // sends up to 60 bytes and stops once the server is seen to close it within a second.
    for (int i = 0; i < 60 && !silent.front()->closedByServer(1s); ++i) silent.front()->send("E");
    // The close shows either on a send or on a last check with no wait.
    EXPECT_TRUE(silent.front()->closedByPeer() || silent.front()->closedByServer(0ms));
    // The silent ones were cut by the read timeout meanwhile, and the listener serves again.
    silent.clear();
    // After the close-down, a fresh client gets a full answer within 20 seconds.
    testsupport::Client later(port_);
    ASSERT_TRUE(later.send("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(later.receive(15, 20s).substr(0, 15), "HTTP/1.1 200 OK");
}

// Requests sent one after another on a kept-alive connection, some in one packet, are all answered.
TEST_F(StatusServerLimits, AKeptAliveConnectionServesRequestsInTurn) {
    // The first reply is read on its own before the idle pause.
    testsupport::Client client(port_);
    const std::string get = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.send(get));
    EXPECT_EQ(client.receive(15).substr(0, 15), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(200ms);  // idle between them, holding no worker
    // Three requests in one send. The last asks for Connection: close, so the server ends the
    // connection after its 404.
    ASSERT_TRUE(client.send(get + get + "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Reads everything that comes within ten seconds, up to the connection's close.
    const std::string replies = client.receive(SIZE_MAX, 10s);
    std::size_t ok = 0;
    // Counts the status lines by searching again from one byte past each hit.
    for (std::size_t at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200 OK", at + 1)) {
        ++ok;
    }
    EXPECT_GE(ok, 2u) << replies;  // the rest of the first reply may come with them
    EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos) << replies;
    // The close follows the last request's Connection: close.
    EXPECT_TRUE(client.closedByServer(1s));
}

TEST_F(StatusServerLimits, StopCutsConnectionsInProgress) {
    // The time is taken before connecting, so the bound below covers the connection, the pause and
    // the stop.
    const auto connected = std::chrono::steady_clock::now();
    testsupport::Client silent(port_);
    ASSERT_TRUE(silent.connected());
    std::this_thread::sleep_for(200ms);
    // stop runs while the silent client holds its connection open and has sent nothing.
    server_.stop();
    // Cut by the stop, which waited for no deadline of the connection's.
    EXPECT_LT(std::chrono::steady_clock::now() - connected, StatusTransport::kRequestDeadline);
    EXPECT_TRUE(silent.closedByServer());
}

// Records the ends an admin asks for; each ends one use.
class RecordingEnder : public UseEnder {
public:
    // Server threads may call this at the same time, hence the lock. It records "client pid" and
    // returns 1, which becomes the "ended" count in the reply.
    std::size_t endUses(const std::string& client, std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        ended_.push_back(client + " " + std::to_string(pid));
        return 1;
    }
    // Returns a copy taken under the lock.
    std::vector<std::string> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ended_;
};

// One reply read from a connection: its status line and headers, and its body by its Content-Length.
struct Reply {
    // 0 when nothing came, -1 when the reply does not begin with "HTTP/1.1 ".
    int status = 0;
    std::string head;
    std::string body;
    // The "error" of a JSON error body.
    std::string error() const { return parsed(body)["error"].asString(); }
};
// Asks for one byte at a time until the blank line that ends the head, so nothing of a later reply
// on a kept-alive connection is taken. It then reads exactly Content-Length bytes of body.
Reply readReply(testsupport::Client& client) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        const std::string more = client.receive(1, 60s);
        // A connection that ends or times out before the head is complete gives an empty Reply
        // with status 0.
        if (more.empty()) return {};
        got += more;
    }
    Reply reply;
    // headEnd points just past the blank line, where the body begins.
    const std::size_t headEnd = got.find("\r\n\r\n") + 4;
    reply.head = got.substr(0, headEnd);
    // atoi reads the digits of the status code and stops at the space after them.
    reply.status = got.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(got.c_str() + 9) : -1;
    const std::size_t length = reply.head.find("Content-Length: ");
    // The header name is matched with exact case, and its text is 16 characters long. stoul stops
    // at the CR, and a reply without the header has an empty body.
    const std::size_t size = length == std::string::npos ? 0 : std::stoul(reply.head.substr(length + 16));
    // Whatever came after the head in got begins the body.
    reply.body = got.substr(headEnd);
    // Stops short if the connection ends, leaving a shorter body for the checks to catch.
    while (reply.body.size() < size) {
        const std::string more = client.receive(size - reply.body.size(), 60s);
        if (more.empty()) break;
        reply.body += more;
    }
    return reply;
}

// One chunk of the chunked transfer coding: the size in hex, CR LF, the data and CR LF; 1000 bytes
// give "3e8". The closing zero chunk is added by the callers that want a complete body.
std::string chunk(const std::string& data) {
    std::ostringstream size;
    size << std::hex << data.size();
    return size.str() + "\r\n" + data + "\r\n";
}

// An admin (alice) and a reader (bob) of the web config on loopback, and an ender that records.
class StatusAdminBodies : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path config = install_.root() / "web.yml";
        // Two Basic users in the web config, alice and bob.
        std::ofstream(config) << "basic_auth_users:\n  alice: " << kAliceHash << "\n  bob: " << kBobHash << "\n";
        // port_ is set in its initializer before SetUp runs.
        StatusOptions options = *parseStatusAddress("127.0.0.1:" + std::to_string(port_));
        options.webConfigFile = config.string();
        // Only alice may end uses; bob can sign in but not end them.
        options.admins = {"alice"};
        ASSERT_TRUE(server_.start(options));
    }
    // The head of a POST to the end endpoint with a JSON content type. Each header passed in must
    // end with CR LF, and the added CR LF ends the head.
    static std::string head(const std::string& headers) {
        return "POST /api/v1/uses/end HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
               "\r\n";
    }

    // alice's credentials, the action header the end endpoint asks for, and chunked framing, to be
    // combined per case.
    const std::string alice_ = "Authorization: " + basic("alice:right horse") + "\r\n";
    const std::string action_ = "X-Tallykeep-Action: end\r\n";
    const std::string chunked_ = "Transfer-Encoding: chunked\r\n";
    testsupport::TempInstall install_;
    EmptySource source_;
    RecordingEnder ender_;
    // The recording ender is passed last, so admin ends reach it.
    StatusServer server_{install_.env(), source_, nullptr, nullptr, "1.0", &ender_};
    // Initialised after the server is built; only SetUp reads it.
    int port_ = testsupport::freePort();
};

// A request that may not end a use is refused from its head: the reply comes while its chunked body is still
// on its way, and the connection closes without waiting for the rest.
TEST_F(StatusAdminBodies, ARefusedRequestIsAnsweredBeforeItsBodyIsRead) {
    // No credentials and wrong credentials give 401. bob is known but no admin, so 403. alice
    // without the action header, with another action, or with a foreign Origin gets 403 naming the
    // reason.
    struct Case {
        std::string headers;
        int status;
        std::string error;  // of a JSON error body
    };
    for (const Case& c : {
             Case{action_, 401, ""},
             Case{"Authorization: " + basic("alice:wrong") + "\r\n" + action_, 401, ""},
             Case{"Authorization: " + basic("bob:battery staple") + "\r\n" + action_, 403,
                  "only an admin may end uses"},
             Case{alice_, 403, "cross-site request refused: the X-Tallykeep-Action: end header is missing"},
             Case{alice_ + "X-Tallykeep-Action: start\r\n", 403,
                  "cross-site request refused: the X-Tallykeep-Action: end header is missing"},
             Case{alice_ + action_ + "Origin: http://evil.example\r\n", 403,
                  "cross-site request refused: the Origin header names another site"},
         }) {
        testsupport::Client client(port_);
        // The body starts with a chunk of 1000 '{' and never sends the closing zero chunk, so a
        // server waiting for the body would never answer.
        ASSERT_TRUE(client.send(head(c.headers + chunked_) + chunk(std::string(1000, '{')) + chunk("\"client\"")));
        // readReply's 60-second waits bound the test if no answer comes.
        const Reply reply = readReply(client);
        EXPECT_EQ(reply.status, c.status) << c.headers << reply.head;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.error(), c.error) << c.headers;
        }
        // Every refusal announces that the connection closes.
        EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
        // Sent more meanwhile, it is read away; what is not sent is never waited for.
        client.send(chunk(std::string(3000, 'x')));
        // The extra chunk is sent after the answer; the server must then close, and the client
        // reads until it sees that close.
        EXPECT_TRUE(client.drainUntilClosed(60s)) << c.headers;
    }
    // No refused request reached the ender.
    EXPECT_TRUE(ender_.ended().empty());
}

// An admin's body is read up to the limit however it is framed: past it 413 and the connection closes, not
// waiting for the rest; a small body in chunks is read whole and leaves the connection to the next request.
TEST_F(StatusAdminBodies, BodiesHaveOneLimitHoweverFramed) {
    // The same limit must hold for chunked bodies, for a large announced chunk and for
    // Content-Length.
    const std::size_t limit = StatusTransport::kBodyBytesLimit;
    struct Case {
        std::string request;
        int status;
        std::string error;
    };
    // The error text names the limit in bytes.
    const std::string tooLong = "the body is longer than " + std::to_string(limit) + " bytes";
    // Two chunks of limit/2 and limit/2+1 add up to one byte past the limit. The next case
    // announces a 0x10000000-byte chunk and sends limit+1 bytes. Content-Length 300000000 is
    // refused from the header alone, a length that is not a number gets 400, and a multipart type
    // gets 415.
    for (const Case& c : {
             Case{head(alice_ + action_ + chunked_) + chunk(std::string(limit / 2, ' ')) +
                      chunk(std::string(limit / 2 + 1, ' ')),
                  413, tooLong},
             // One chunk announced far larger than the limit, of which a little more than the limit is sent.
             Case{head(alice_ + action_ + chunked_) + "10000000\r\n" + std::string(limit + 1, ' '), 413, tooLong},
             Case{head(alice_ + action_ + "Content-Length: 300000000\r\n"), 413, tooLong},
             Case{head(alice_ + action_ + "Content-Length: many\r\n"), 400, "the Content-Length is not a number"},
             Case{"POST /api/v1/uses/end HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice_ + action_ + chunked_ +
                      "Content-Type: multipart/form-data; boundary=x\r\n\r\n" + chunk("--x\r\n"),
                  415, "a multipart body is not taken"},
         }) {
        // A new connection for each case, since each must end in a close.
        testsupport::Client client(port_);
        ASSERT_TRUE(client.send(c.request));
        const Reply reply = readReply(client);
        EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 300) << reply.head;
        // Every refusal here carries a JSON error body.
        EXPECT_EQ(reply.error(), c.error);
        // After the refusal the server must close the connection and not wait for the rest of the
        // body.
        EXPECT_TRUE(client.drainUntilClosed(60s));
    }
    EXPECT_TRUE(ender_.ended().empty());

    // A small body split into chunks of 5 bytes, 9 bytes and the rest, followed by the closing
    // zero chunk, is read whole.
    testsupport::Client client(port_);
    const std::string body = R"({"client": "pc01", "pid": 7})";
    ASSERT_TRUE(client.send(head(alice_ + action_ + chunked_) + chunk(body.substr(0, 5)) + chunk(body.substr(5, 9)) +
                            chunk(body.substr(14)) + "0\r\n\r\n"));
    const Reply ended = readReply(client);
    EXPECT_EQ(ended.status, 200) << ended.head;
    // The count 1 is what RecordingEnder returned.
    EXPECT_EQ(ended.body, R"({"ended":1})");
    // The same connection serves the next request.
    ASSERT_TRUE(client.send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice_ + "\r\n"));
    EXPECT_EQ(readReply(client).status, 200);
    // The ender got the client and pid from the body exactly once.
    EXPECT_EQ(ender_.ended(), std::vector<std::string>{"pc01 7"});
}

// A body that is no JSON, nests too deeply or has the wrong shape is refused with 400 saying so.
TEST_F(StatusAdminBodies, MalformedBodiesAreRefusedSayingWhy) {
    // The shape every accepted body must have, appended to most of the refusal texts below.
    const std::string shape = "the body must be {\"client\": \"NAME\", \"pid\": N}";
    struct Case {
        std::string body;
        std::string error;
    };
    // The second case is unclosed, yet it is refused for depth and not as JSON, so a depth past 8
    // is found before the syntax fails. Trailing text, an empty body, an array, a number as
    // client, a negative pid and 4294967296 (one above the largest 32-bit pid) are refused.
    for (const Case& c : {
             Case{std::string(2000, '[') + std::string(2000, ']'), "the body nests deeper than 8 levels; " + shape},
             Case{"{\"client\":" + std::string(100, '['), "the body nests deeper than 8 levels; " + shape},
             Case{"not json", "the body is not JSON; " + shape},
             Case{"{\"client\": \"pc01\", \"pid\": 7} {}", "the body is not JSON; " + shape},
             Case{"", "the body is not JSON; " + shape},
             Case{"[\"pc01\", 7]", shape},
             Case{"{\"client\": 7, \"pid\": 7}", shape},
             Case{"{\"client\": \"pc01\", \"pid\": -1}", shape},
             Case{"{\"client\": \"pc01\", \"pid\": 4294967296}", shape},
         }) {
        testsupport::Client client(port_);
        // The body is framed by an exact Content-Length.
        ASSERT_TRUE(
            client.send(head(alice_ + action_ + "Content-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body));
        const Reply reply = readReply(client);
        EXPECT_EQ(reply.status, 400) << c.body.substr(0, 100) << reply.head;
        // The error must match in full, including the shape.
        EXPECT_EQ(reply.error(), c.error) << c.body.substr(0, 100);
    }
    // None of these bodies reached the ender.
    EXPECT_TRUE(ender_.ended().empty());
}

// The monthly reports under /reports/ behind the web config's users, with links and names an attacker
// would plant beside them: a month folder and a file that are links leading out, a partial folder.
class StatusReports : public ::testing::Test {
protected:
    // bob is the web config's only user, and reports are open to any signed-in user. The reports
    // folder gets one real month folder, a hidden partial folder, a loose file at its top, a month
    // folder that links outside, and a file link that leads outside.
    void SetUp() override {
        const std::filesystem::path config = install_.root() / "web.yml";
        std::ofstream(config) << "basic_auth_users:\n  bob: " << kBobHash << "\n";
        // The outside folder holds the file whose word "secret" no reply may ever contain.
        const std::filesystem::path outside = install_.root() / "outside";
        std::filesystem::create_directories(outside);
        std::ofstream(outside / "secret.html") << "secret";
        std::filesystem::create_directories(reports_ / "2026-11");
        std::filesystem::create_directories(reports_ / ".2026-12.partial");
        std::ofstream(reports_ / "2026-11" / "report.html") << "<p>November</p>";
        std::ofstream(reports_ / "2026-11" / "modules.csv") << "module,sessions\ncad,2\n";
        // A loose file at the top of the reports folder, outside any month folder.
        std::ofstream(reports_ / "secret.html") << "secret";
        // The linked month folder leads to the outside folder.
        std::filesystem::create_directory_symlink(outside, reports_ / "2026-10");
        // A link inside the real month folder that leads to the outside file.
        std::filesystem::create_symlink(outside / "secret.html", reports_ / "2026-11" / "link.html");
        StatusOptions options = *parseStatusAddress("127.0.0.1:" + std::to_string(port_));
        options.webConfigFile = config.string();
        options.reportsDir = reports_.string();
        ASSERT_TRUE(server_.start(options));
    }
    // One request per connection with Connection: close. signedIn false leaves out the
    // Authorization header, and a failed send gives an empty Reply.
    Reply get(const std::string& target, bool signedIn = true) {
        testsupport::Client client(port_);
        const std::string bob = signedIn ? "Authorization: " + basic("bob:battery staple") + "\r\n" : "";
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bob + "Connection: close\r\n\r\n"))
            return {};
        return readReply(client);
    }

    testsupport::TempInstall install_;
    // Initialised from install_, which is declared first and so is built before it.
    const std::filesystem::path reports_ = install_.root() / "reports";
    EmptySource source_;
    // No ender, so this server cannot end uses.
    StatusServer server_{install_.env(), source_, nullptr, nullptr, "1.0"};
    int port_ = testsupport::freePort();
};

// The HTML report must come with a header that contains "sandbox allow-scripts".
TEST_F(StatusReports, ServesTheReportFilesWithTheirTypes) {
    Reply page = get("/reports/2026-11/report.html");
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_EQ(page.body, "<p>November</p>");
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page.head;
    EXPECT_NE(page.head.find("sandbox allow-scripts"), std::string::npos) << page.head;
    Reply csv = get("/reports/2026-11/modules.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body, "module,sessions\ncad,2\n");
    EXPECT_NE(csv.head.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << csv.head;

    // The list by month links the files of the month folders, and nothing else of the folder.
    for (const char* list : {"/reports/", "/reports"}) {
        // The listing must link the real month folder's two files and must not mention the linked
        // or partial folders, the link file or the loose file.
        const Reply months = get(list);
        EXPECT_EQ(months.status, 200) << list;
        EXPECT_NE(months.body.find("<a href=\"/reports/2026-11/report.html\">report.html</a>"), std::string::npos)
            << months.body;
        EXPECT_NE(months.body.find("<a href=\"/reports/2026-11/modules.csv\">modules.csv</a>"), std::string::npos);
        for (const char* hidden : {"2026-10", "2026-12", "link.html", "secret"})
            EXPECT_EQ(months.body.find(hidden), std::string::npos) << hidden << " in " << months.body;
    }
    // The status page links the list when there is one.
    EXPECT_NE(get("/").body.find("<a href=\"/reports/\">"), std::string::npos);
}

// Dot segments, whether plain or percent-encoded, as well as encoded slashes, a loose top-level
// file, a missing file, an encoded NUL and the partial folder, all give 404. The two links that
// lead out give 403.
TEST_F(StatusReports, NothingOutsideTheFolderCanBeReachedAndEveryPathAsksWhoAsks) {
    struct Case {
        std::string target;
        int status;
    };
    for (const Case& c : {
             Case{"/reports/../License/license.db", 404},
             Case{"/reports/2026-11/../secret.html", 404},
             Case{"/reports/%2e%2e/outside/secret.html", 404},
             Case{"/reports/2026-11/%2e%2e%2fsecret.html", 404},
             Case{"/reports/2026-11/..%2F..%2Foutside%2Fsecret.html", 404},
             Case{"/reports/secret.html", 404},
             Case{"/reports/2026-11/missing.html", 404},
             Case{"/reports/2026-11/report.html%00.csv", 404},
             Case{"/reports/.2026-12.partial/report.html", 404},
             Case{"/reports/2026-10/secret.html", 403},
             Case{"/reports/2026-11/link.html", 403},
         }) {
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.head;
        // No reply, whatever its status, may carry the outside file's content.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    }
    // Signed out, even the linked month path gets 401 rather than 403, so the credential check is
    // made before the path is looked at.
    for (const char* target : {"/reports/", "/reports/2026-11/report.html", "/reports/2026-10/secret.html"}) {
        const Reply reply = get(target, false);
        EXPECT_EQ(reply.status, 401) << target;
        // Each 401 offers Basic authentication.
        EXPECT_NE(reply.head.find("WWW-Authenticate: Basic"), std::string::npos) << reply.head;
    }
}

// Without a reports folder there is nothing under /reports/ and the status page links none.
TEST_F(StatusServerLimits, NoReportsWithoutAReportsFolder) {
    // This fixture starts with no web config and no reports folder, so no credentials are sent.
    auto get = [&](const std::string& target) {
        testsupport::Client client(port_);
        EXPECT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        return readReply(client);
    };
    EXPECT_EQ(get("/reports/").status, 404);
    const Reply page = get("/");
    EXPECT_EQ(page.status, 200);
    // The status page must not link the list.
    EXPECT_EQ(page.body.find("/reports/"), std::string::npos);
}

}  // namespace
