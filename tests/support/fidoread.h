#pragma once
// Reads a stored *.msg file straight from its bytes, independent of the
// program's own message base code, so end-to-end tests check the format.
#include <cstdint>
#include <string>
#include <vector>

namespace quilt::testing {

struct RawFidoMsg {
    std::string from, to, subject, date;
    std::uint16_t dest_node = 0, orig_node = 0, orig_net = 0, dest_net = 0;
    std::uint16_t attr = 0;
    std::string text;                // up to the terminating NUL
    std::vector<std::string> lines;  // text split at CR
};

// False when the file is missing or shorter than its header.
bool read_raw_fido(const std::string& path, RawFidoMsg& msg);

// The numbers of the *.msg files in a directory, ascending.
std::vector<int> fido_numbers(const std::string& dir);

}  // namespace quilt::testing
