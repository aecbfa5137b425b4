/*
 * Tests the program host and the shared command line. A second Host must be refused the
 * installation folder's lock while the first holds it, and the refusal must name the holding
 * process. A lock that cannot be made stops only a Host that requires it. answerCommandLine must
 * answer --help and --version itself, hand other arguments to the program's own parser, and report
 * problems on standard error followed by the usage; memory streams capture both outputs for
 * comparison.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "service/CommandLine.h"
#include "service/Host.h"

namespace {

using testsupport::TempInstall;

// Both hosts live in this one process, so the holder named is this test's own pid; the lock is
// held rather than unmakeable, so BestEffort is refused just as Required is.
TEST(HostTest, ASecondHostOfTheFolderIsRefusedNamingTheHolder) {
    TempInstall installation;
    const platform::Layout layout = platform::Layout::at(installation.root().string());
    Host first("first", layout);
    ASSERT_TRUE(first.lockFolder(Host::LockNeed::Required).ok());

    Host second("second", layout);
    for (const Host::LockNeed need : {Host::LockNeed::Required, Host::LockNeed::BestEffort}) {
        const base::Status refused = second.lockFolder(need);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(second.refusal(refused.message()),
                  "The installation folder " + layout.folder + " is served by process " + std::to_string(::getpid()) +
                      " (it holds " + layout.folderLock() + "); second does not start");
    }
}

// With the License folder gone there is nowhere to make the lock file, so only the Required need
// fails while BestEffort carries on without a lock.
TEST(HostTest, ALockThatCannotBeMadeStopsOnlyAProgramThatNeedsIt) {
    TempInstall installation;
    std::filesystem::remove(installation.root() / "License");
    Host host("tallykeepd", platform::Layout::at(installation.root().string()));

    const base::Status required = host.lockFolder(Host::LockNeed::Required);
    ASSERT_FALSE(required.ok());
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the lock's path.
    EXPECT_EQ(required.message().rfind("The folder lock cannot be taken: " + host.layout().folderLock(), 0), 0u)
        << required.message();
    EXPECT_TRUE(host.lockFolder(Host::LockNeed::BestEffort).ok());
}

// A program with one option of its own, --own VALUE, whose value must not be "bad".
class OwnOption : public OwnOptionParser {
public:
    // Returns true for any argument it claims. A trailing --own is still claimed but leaves a
    // problem, and otherwise i is advanced past the value so the caller skips it.
    bool take(int argc, const char* const* argv, int& i, std::string& problem) override {
        if (std::string(argv[i]) != "--own") return false;
        if (i + 1 == argc) {
            problem = "--own needs a value";
        } else {
            value = argv[++i];
        }
        return true;
    }
    // Runs once all arguments are taken; a non-empty answer is the problem to report, as in the
    // "--own wants good" case.
    std::string finish() override { return value == "bad" ? "--own wants good" : ""; }

    std::string value;
};

// Everything a stream got, once it is closed.
class Captured {
public:
    // open_memstream updates text_ and size_ only on flush or close, which is why text() closes
    // before reading.
    Captured() : file_(open_memstream(&text_, &size_)) {}
    ~Captured() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(text_);
    }
    std::FILE* file() { return file_; }
    // Closes the stream, so it can be called only once, and only after everything is written; the
    // destructor then skips fclose but still frees the buffer.
    std::string text() {
        std::fclose(file_);
        file_ = nullptr;
        return std::string(text_, size_);
    }

private:
    char* text_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

TEST(CommandLineTest, AnswersTheSharedOptionsAndHandsOnTheProgramsOwn) {
    // The usage holds %s where the shared options' help goes, so the expected usage appends
    // StatusOptionParser::kHelp.
    constexpr CommandLineProgram program{"prog", "1.2", "Usage: prog\n%s"};
    const std::string usage = std::string("Usage: prog\n") + StatusOptionParser::kHelp;
    struct Case {
        std::vector<const char*> arguments;
        int exitCode;     // -1: the program runs
        std::string out;  // all of standard output
        std::string err;  // the first line of standard error; the usage follows it
    };
    for (const Case& c : {
             Case{{}, -1, "", ""},
             Case{{"--help"}, 0, usage, ""},
             Case{{"-h"}, 0, usage, ""},
             Case{{"--version"}, 0, "prog 1.2\n", ""},
             Case{{"-V"}, 0, "prog 1.2\n", ""},
             Case{{"--own", "x", "--help"}, 2, "", "prog: --help and --version stand alone"},
             Case{{"--bogus"}, 2, "", "prog: unrecognised argument '--bogus'"},
             Case{{"extra"}, 2, "", "prog: unrecognised argument 'extra'"},
             Case{{"--own"}, 2, "", "prog: --own needs a value"},
             Case{{"--own", "bad"}, 2, "", "prog: --own wants good"},
             // The status options' problem comes before the program's own.
             Case{{"--own", "bad", "--status-token-file", "t"}, 2, "", "prog: --status-token-file needs --status"},
             Case{{"--own", "x", "--status", "127.0.0.1:9529"}, -1, "", ""},
         }) {
        // The program name goes first, so the cases list only the arguments after it.
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Captured out, err;
        OwnOption own;
        std::optional<StatusOptions> status;
        const std::optional<int> exitCode = answerCommandLine(program, static_cast<int>(argv.size()), argv.data(),
                                                              status, &own, out.file(), err.file());
        const std::string name = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(exitCode.value_or(-1), c.exitCode) << name;
        EXPECT_EQ(out.text(), c.out) << name;
        const std::string errors = err.text();
        if (c.err.empty()) {
            EXPECT_EQ(errors, "") << name;
        } else {
            // Every problem is one line followed by the whole usage.
            EXPECT_EQ(errors, c.err + "\n" + usage) << name;
        }
    }
    // Called without streams, so only the results are checked here: a run gives no exit code,
    // keeps --own's value, and parses --status into an address that prints back unchanged.
    const char* const argv[] = {"prog", "--own", "x", "--status", "127.0.0.1:9529"};
    OwnOption own;
    std::optional<StatusOptions> status;
    ASSERT_FALSE(answerCommandLine(program, 5, argv, status, &own).has_value());
    EXPECT_EQ(own.value, "x");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(statusAddressText(*status), "127.0.0.1:9529");
}

}  // namespace
