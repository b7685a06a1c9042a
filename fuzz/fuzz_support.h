#pragma once
// What the fuzz targets share: a scratch directory of their own, whole-file
// writes, and the container that carries the files of a message base in one
// fuzz input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilt::fuzz {

// A directory for this process's scratch files, made on first use (in
// /dev/shm when there is one, so that no disk is touched).
const std::string& scratch_dir();

// Writes `data` to `path` whole; false when it cannot.
bool put_file(const std::string& path, std::string_view data);

// Removes everything below `dir`, leaving `dir` itself.
void clear_dir(const std::string& dir);

// The container of a base's files: records of
//   u8   length of the name
//   ...  the name: a relative path of at most two components, each made of
//        letters, digits, '.', '_' and '-' (other names are skipped)
//   u32  length of the content, little-endian (cut at the end of the input)
//   ...  the content
// in any number.
using Files = std::vector<std::pair<std::string, std::string>>;
Files unpack_files(const std::uint8_t* data, std::size_t size);
std::string pack_files(const Files& files);

// Every file below `dir` as a relative path and its content.
Files collect_files(const std::string& dir);

// Throws the process into the fuzzer's crash path with `what` on stderr.
[[noreturn]] void fail(const char* what);

}  // namespace quilt::fuzz
