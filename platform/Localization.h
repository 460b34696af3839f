#pragma once

#include <string>

// Looks up a localized text by identifier in the application's string table
// (resources/Localizable.strings, "id" = "text"; lines). A missing identifier answers itself.
std::string L(const std::string& id);

namespace platform {
// Replaces the string table, for tests; an empty path goes back to the default one.
void loadStringTable(const std::string& path);
}  // namespace platform
