#pragma once
// `quilt --check FILE`: checks one update the way the intake does, without a
// configuration, and prints each finding in the form compilers use
// (FILE:LINE: error: TEXT), so that the coordinator of a part can check an
// update before sending it.

namespace quilt {

// Exit statuses of a check.
inline constexpr int k_check_clean = 0;       // no finding
inline constexpr int k_check_warnings = 1;    // warnings only: the intake accepts the update
inline constexpr int k_check_errors = 2;      // errors: the intake rejects the update
inline constexpr int k_check_unreadable = 3;  // the file cannot be opened or read to its end
inline constexpr int k_check_usage = 64;      // a switch or its value is wrong

// Whether the command line asks for a check (one argument is --check or
// --check=FILE).
bool wants_check(int argc, char** argv);

// Runs the check the command line describes and returns the exit status.
// Findings and the summary go to standard output, failures to standard
// error.
int run_check(int argc, char** argv);

}  // namespace quilt
