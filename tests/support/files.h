// Whole files read and written in tests, byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace parlox::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with `data`, creating its directory first.
void WriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace parlox::test
