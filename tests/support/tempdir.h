#pragma once
// Each test gets its own temporary directory. It is removed when the test
// passes and kept (its path printed) when the test fails, so the files a
// failing test left can be looked at.
#include <string>
#include <string_view>

namespace quilt::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, without a trailing "/".
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// Whole-file helpers for tests; they fail the current test on an I/O error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);
bool exists(const std::string& path);

}  // namespace quilt::testing
