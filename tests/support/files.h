// Whole files read and written in tests, byte for byte.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace parlox::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with `data`, creating its directory first.
void WriteFile(const std::filesystem::path& path, std::string_view data);

// Puts a FIFO where `path` was (a file there is removed first).
void MakeFifo(const std::filesystem::path& path);
// Runs `use` on a thread of its own and tells whether it returned within
// `limit`. When it did not (it waits on the FIFO at `fifo` for the other end),
// the FIFO is opened at both ends and closed again so that it returns and the
// test can end.
bool ReturnsWithoutWaiting(const std::filesystem::path& fifo, const std::function<void()>& use,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace parlox::test
