/*
 * Tests the platform string table and resource lookup. loadStringTable reads every .strings file
 * in a directory, or a single named file, and L returns the entry for an identifier or the
 * identifier itself when there is none. Malformed entries are skipped with a logged file:line
 * message, and the parse goes on. resourceSearchPath is built from TAVONRELIK_RESOURCES,
 * XDG_DATA_HOME and XDG_DATA_DIRS and ends at TR_RESOURCE_DIR. findResource returns the first
 * match along that path. Each test uses its own temporary directory and environment, and both are
 * undone when the test ends.
 */
#include "Localization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Log.h"

namespace fs = std::filesystem;

namespace {

// Parents are created so nested test paths need no setup. Binary mode writes the bytes, the BOM
// and "\n" included, exactly as given.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // If the variable was unset, old_ stays empty, so the destructor unsets it again rather
        // than leaving an empty value.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive this object; every use here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

class Localization : public ::testing::Test {
protected:
    // The process id and the test name keep the directory apart from other runs and tests.
    // remove_all clears anything left from an earlier run.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tr_localization_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override {
        // Reloads with an empty path, as the default-table test does, so later tests do not see
        // this test's entries.
        platform::loadStringTable("");
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(Localization, ReadsEveryStringsFileWithEscapesAndComments) {
    write(dir / "strings/device.strings",
          "\xEF\xBB\xBF// device texts\n"
          "\"device.progress.connection\" = \"Connecting\";\n"
          "\"quote\" = \"say \\\"hi\\\"\";   // trailing comment\n"
          "/* a block comment\n   over two lines */\n"
          "\"backslash\"=\"C:\\\\dir\";\n"
          "\"lines\" = \"one\\ntwo\\tend\";\n"
          "\"unicode\" = \"5 μSv/h\";\n");
    write(dir / "strings/export.strings", "\"export.title\" = \"Log\";\n");
    write(dir / "strings/notes.txt", "\"ignored\" = \"not a strings file\";\n");
    platform::loadStringTable((dir / "strings").string());

    struct Case {
        const char* id;
        const char* text;
    };
    for (const Case& c :
         {Case{"device.progress.connection", "Connecting"}, Case{"quote", "say \"hi\""},
          Case{"backslash", "C:\\dir"}, Case{"lines", "one\ntwo\tend"}, Case{"unicode", "5 μSv/h"},
          Case{"export.title", "Log"}, Case{"ignored", "ignored"},
          Case{"errors.device.timeout", "errors.device.timeout"}}) {
        EXPECT_EQ(L(c.id), c.text) << c.id;
    }
}

TEST_F(Localization, AMalformedLineCostsOnlyItsOwnEntry) {
    trlog::ScopedCapture capture;
    write(dir / "bad.strings",
          "\"first\" = \"1\";\n"
          "\"no semicolon\" = \"x\"\n"
          "\"second\" = \"2\";\n"
          "\"unterminated\" = \"abc\n"
          "\"third\" = \"3\";\n"
          "garbage\n"
          "\"fourth\" = \"4\";");
    platform::loadStringTable((dir / "bad.strings").string());
    EXPECT_EQ(L("first"), "1");
    EXPECT_EQ(L("second"), "2");
    EXPECT_EQ(L("third"), "3");
    EXPECT_EQ(L("fourth"), "4");
    EXPECT_EQ(L("no semicolon"), "no semicolon");
    EXPECT_TRUE(capture.contains((dir / "bad.strings").string() +
                                 ":2: malformed string table entry skipped"));
    EXPECT_TRUE(capture.contains((dir / "bad.strings").string() +
                                 ":6: malformed string table entry skipped"));
}

// The override comes first and TR_RESOURCE_DIR last. XDG_DATA_HOME comes before the XDG_DATA_DIRS
// entries, which keep their order. The relative entry must not appear, since every entry is
// checked to be absolute.
TEST_F(Localization, DefaultTableAndResourcesFollowTheSearchOrder) {
    write(dir / "override/strings/a.strings", "\"device.progress.connection\" = \"From env\";\n");
    write(dir / "override/images/Logo.png", "png");
    write(dir / "xdg-home/tavonrelik-reader/images/Only-home.png", "png");
    ScopedEnv resources("TAVONRELIK_RESOURCES", (dir / "override").string());
    ScopedEnv home("XDG_DATA_HOME", (dir / "xdg-home").string());
    ScopedEnv dirs("XDG_DATA_DIRS",
                   "relative/ignored:" + (dir / "xdg-a").string() + ":" + (dir / "xdg-b").string());
    platform::loadStringTable("");
    EXPECT_EQ(L("device.progress.connection"), "From env");

    auto path = platform::resourceSearchPath();
    ASSERT_GE(path.size(), 6u);
    EXPECT_EQ(path.front(), dir / "override");
    EXPECT_EQ(path.back(), fs::path(TR_RESOURCE_DIR));
    // Gives a path's index, or path.size() when it is absent. An absent entry then fails the
    // comparison against the last index.
    auto at = [&](const fs::path& p) {
        return std::find(path.begin(), path.end(), p) - path.begin();
    };
    EXPECT_LT(at(dir / "xdg-home/tavonrelik-reader"), at(dir / "xdg-a/tavonrelik-reader"));
    EXPECT_LT(at(dir / "xdg-a/tavonrelik-reader"), at(dir / "xdg-b/tavonrelik-reader"));
    EXPECT_LT(at(dir / "xdg-b/tavonrelik-reader"), static_cast<long>(path.size()) - 1);
    for (const auto& p : path) EXPECT_TRUE(p.is_absolute()) << p;

    // Logo.png is taken from the override and Only-home.png only from the data-home entry; a name
    // found nowhere gives nullopt.
    EXPECT_EQ(platform::findResource("images/Logo.png"), dir / "override/images/Logo.png");
    EXPECT_EQ(platform::findResource("images/Only-home.png"),
              dir / "xdg-home/tavonrelik-reader/images/Only-home.png");
    EXPECT_EQ(platform::findResource("images/none.png"), std::nullopt);
}

// Every variable points at an empty directory. Lookup then reaches TR_RESOURCE_DIR, and unknown
// identifiers still come back unchanged.
TEST_F(Localization, TheSourceTreeTableIsTheLastResort) {
    ScopedEnv resources("TAVONRELIK_RESOURCES", (dir / "empty").string());
    ScopedEnv home("XDG_DATA_HOME", (dir / "empty").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir / "empty").string());
    platform::loadStringTable("");
    EXPECT_EQ(platform::findResource("strings/common.strings"),
              fs::path(TR_RESOURCE_DIR) / "strings/common.strings");
    EXPECT_EQ(L("no.such.identifier"), "no.such.identifier");
}

}  // namespace
