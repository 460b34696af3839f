#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Looks up a localized text by identifier in the application's string table: every "*.strings"
// file of the string-table directory (resources/strings/), each line `"id" = "text";` with the
// escapes \" \\ \n \t and // or /* */ comments. A missing identifier answers itself. The table is
// loaded on first use; safe from any thread.
std::string L(const std::string& id);

namespace platform {

// Replaces the string table, for tests: a directory loads every "*.strings" file in it, a file
// loads that file alone. An empty path goes back to the default table.
void loadStringTable(const std::string& path);

// Where resources are looked for, in this order (entries that are not set are left out):
//   $TAVONRELIK_RESOURCES
//   <directory of the executable>/resources
//   <directory of the executable>/../share/tavonrelik-reader
//   $XDG_DATA_HOME/tavonrelik-reader   (default ~/.local/share)
//   each $XDG_DATA_DIRS entry /tavonrelik-reader   (default /usr/local/share:/usr/share)
//   the source tree's resources/ (TR_RESOURCE_DIR), for programs run from the build tree
std::vector<std::filesystem::path> resourceSearchPath();

// The first existing file (or directory) of that relative name along the search path, such as
// findResource("images/logo.png").
std::optional<std::filesystem::path> findResource(const std::string& name);

}  // namespace platform
