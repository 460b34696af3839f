// The crash handler: secrets, and a real crash in a child process that leaves its report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CrashReporter.h"

namespace {

// Each row pairs a text with whether isValidSecret must accept it: the hyphenated 8-4-4-4-12 hex
// form passes in lower or upper case, while an empty text, the form without hyphens, one character
// short or long, an underscore for a hyphen, or a non-hex letter fails.
TEST(CrashReporterTest, OnlyAUuidTextIsASecret) {
    const std::pair<const char*, bool> rows[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e1", false},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
    };
    for (const auto& [secret, valid] : rows)
        EXPECT_EQ(platform::crash::isValidSecret(secret), valid) << secret;
}

// An empty secret must make start refuse, and started() must then stay false.
TEST(CrashReporterTest, WithoutASecretNothingStarts) {
    EXPECT_FALSE(platform::crash::start("", "/tmp", "1.0 (1)"));
    EXPECT_FALSE(platform::crash::started());
}

// The crash happens in a forked child, so the fatal signal ends only the child; the parent checks
// how it died and what report it left.
TEST(CrashReporterTest, AFatalSignalWritesAReportAndStillEndsTheProcess) {
    auto folder =
        std::filesystem::temp_directory_path() / ("crashreport-test-" + std::to_string(getpid()));
    // Clearing the folder first keeps a leftover report from an earlier run with the same pid from
    // counting toward the one report expected.
    std::filesystem::remove_all(folder);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool first = platform::crash::start("0f8fad5b-d9cb-469f-a165-70867728950e", folder.string(),
                                            "0.1.0 (7)");
        bool second = platform::crash::start("0f8fad5b-d9cb-469f-a165-70867728950e",
                                             folder.string(), "0.1.0 (7)");
        // Exit code 3 means the first start failed or a second start was accepted.
        if (!first || second) _exit(3);
        raise(SIGSEGV);
        // Reached only if the signal did not end the process; the parent then sees a normal exit
        // with code 4.
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFSIGNALED shows the handler passed the signal on rather than exiting; if the child exited,
    // the printed code tells which check failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    std::string name = reports[0].filename().string();
    // rfind from position 0 tests that the name begins with "crash ".
    EXPECT_EQ(name.rfind("crash ", 0), 0u) << name;
    // Built by appending: the optimiser warns falsely on " " + std::string at -O3.
    std::string suffix = " ";
    // The child's pid is in the report name, so for pid 4242 the suffix is " 4242.txt".
    suffix += std::to_string(child);
    suffix += ".txt";
    EXPECT_NE(name.find(suffix), std::string::npos) << name;
    std::ifstream in(reports[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Signal: 11 (SIGSEGV)"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Version: 0.1.0 (7)"), std::string::npos);
    EXPECT_NE(text.str().find(" UTC\n"), std::string::npos);
    EXPECT_NE(text.str().find("Backtrace:\n"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
