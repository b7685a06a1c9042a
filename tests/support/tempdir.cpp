/*
 * Creates a unique per-test directory with mkdtemp and removes it on destruction unless the
 * current test has failed; the file helpers report I/O errors as non-fatal test failures.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace quilt::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quilt-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory";
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result() && info->result()->Failed()) {
        std::cerr << "test data kept in " << path_ << "\n";
        return;
    }
    std::error_code ec;
    // Removal errors are ignored through the error_code overload.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        // An unreadable file yields an empty string after the failure is recorded.
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool exists(const std::string& path) {
    std::error_code ec;
    // Any filesystem error reports the path as absent.
    return std::filesystem::exists(path, ec);
}

}  // namespace quilt::testing
