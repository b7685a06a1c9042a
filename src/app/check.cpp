// The checker for the coordinators of parts: the intake's line check on one
// file, without configuration, netmail or log.
#include "app/check.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/intake.h"
#include "app/linecheck.h"
#include "app/quilt.h"
#include "util/generalp.h"
#include "util/strutil.h"
#include "util/textfile.h"

namespace quilt {

namespace {

// --check also takes a value in parse_args, the file to check, so "--check FILE" and
// "--check=FILE" both work. wants_check tests the same two forms.
constexpr std::string_view k_check_switch = "--check";
// The name findings carry when the update comes from standard input.
constexpr std::string_view k_stdin_name = "<stdin>";

// What the command line asks for.
struct TCheckArgs {
    // A field that is unset was not given. parse_args relies on this to refuse a switch given
    // twice.
    std::optional<std::string> file;
    std::optional<std::string> standard;
    std::optional<std::string> allow_flags;
    std::optional<std::string> allow_baud;
    std::optional<std::string> entry;
    bool help = false;
};

void print_check_synopsis(std::ostream& out) {
    out << "Usage: quilt --check FILE [--standard classic|fts5000] [--allowflags LIST]\n"
        << "                          [--allowbaud LIST] [--entry Host,123]\n";
}

void print_check_usage(std::ostream& out) {
    print_check_synopsis(out);
    out << "  FILE          the update to check; - reads standard input\n"
        << "  --standard    the rules: classic (default) or fts5000, as the key STANDARD\n"
        << "  --allowflags  further flags accepted, separated by commas, as the key ALLOWFLAGS\n"
        << "  --allowbaud   the speeds accepted, separated by commas, as the key ALLOWBAUD\n"
        << "  --entry       the part's own entry, which must open the update (fts5000 only)\n"
        << "Exit codes: 0 clean, 1 warnings only, 2 errors, 3 file unreadable, 64 usage.\n";
}

// Says what is wrong with the command line; false.
bool usage_error(const std::string& text) {
    // It returns false, so parse_args can write `return usage_error(...)`.
    std::cerr << text << "\n";
    print_check_synopsis(std::cerr);
    return false;
}

// Reads the switches; false, after saying why, for a command line that
// cannot be used.
bool parse_args(int argc, char** argv, TCheckArgs& args) {
    // Every switch here takes exactly one value, either as "--name=value" or as the next argument.
    // The member pointer says which field receives it.
    struct TValued {
        std::string_view name;
        std::optional<std::string> TCheckArgs::*field;
    };
    const TValued valued[] = {
        {k_check_switch, &TCheckArgs::file},
        {"--standard", &TCheckArgs::standard},
        {"--allowflags", &TCheckArgs::allow_flags},
        {"--allowbaud", &TCheckArgs::allow_baud},
        {"--entry", &TCheckArgs::entry},
    };
    // Help wins wherever it stands, also where a switch's value is expected.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            args.help = true;
            // The other fields stay unset here. run_check tests help before it uses the file.
            return true;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const TValued* match = nullptr;
        std::optional<std::string> value;
        for (const TValued& v : valued) {
            if (arg == v.name) {
                match = &v;
            } else if (arg.size() > v.name.size() && arg.substr(0, v.name.size()) == v.name &&
                       arg[v.name.size()] == '=') {
                match = &v;
                value = std::string(arg.substr(v.name.size() + 1));
            }
        }
        // A lone "-" is not taken for a switch and is reported as an unexpected argument. It is
        // accepted only as the value of --check.
        if (match == nullptr) {
            if (arg.size() > 1 && arg[0] == '-') return usage_error("Unknown switch: " + quoted(arg));
            return usage_error("Unexpected argument: " + quoted(arg));
        }
        // The next argument is taken as the value even when it starts with "-": "--standard
        // --entry" makes "--entry" the standard, which is later refused as invalid.
        if (!value) {
            if (i + 1 >= argc) return usage_error("Switch " + std::string(match->name) + " needs a value");
            value = std::string(argv[++i]);
        }
        std::optional<std::string>& field = args.*(match->field);
        // A repeat is refused even when it carries the same value.
        if (field) return usage_error("Switch " + std::string(match->name) + " given twice");
        field = std::move(value);
    }
    // This test also refuses "--check=", whose value is empty.
    if (!args.file || args.file->empty()) return usage_error("No file to check");
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// classic or FTS5000 (also FTS-5000), in any case.
std::optional<TStandard> parse_standard_word(std::string_view value) {
    const std::string word = UPSTR(trim_blanks(value));
    if (word == "CLASSIC") return STD_CLASSIC;
    if (word == "FTS5000" || word == "FTS-5000") return STD_FTS5000;
    return std::nullopt;
}

// Speeds separated by commas, read as the intake reads ALLOWBAUD.
std::vector<std::uint16_t> parse_baud_list(std::string_view value) {
    // The number of pieces comes back apart from the list. An over-long list is announced on
    // standard error but accepted, not treated as a usage error.
    std::size_t pieces = 0;
    std::vector<std::uint16_t> rates = split_baud_list(value, pieces);
    if (pieces > k_max_baud) {
        std::cerr << "Too many --allowbaud rates; the first " << k_max_baud << " are used\n";
    }
    return rates;
}

// KEYWORD,NUMBER with KEYWORD Zone, Region, Host (or Net) or Hub in any case
// and NUMBER 1..32767: the entry a part's File entry makes the intake expect.
std::optional<TPartEntry> parse_entry(std::string_view value) {
    // A colon separates as well as a comma, so "Host:123" and "net, 123" both give a Host entry
    // with number 123.
    const auto comma = value.find_first_of(",:");
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string word = UPSTR(trim_blanks(value.substr(0, comma)));
    const std::string_view digits = trim_blanks(value.substr(comma + 1));
    TPartEntry entry;
    if (word == "ZONE") {
        entry.kind = ENTRY_ZONE;
    } else if (word == "REGION") {
        entry.kind = ENTRY_REGION;
    } else if (word == "HOST" || word == "NET") {
        entry.kind = ENTRY_HOST;
    } else if (word == "HUB") {
        entry.kind = ENTRY_HUB;
    } else {
        return std::nullopt;
    }
    // The digits are checked before conversion, so number_or_zero sees at most five decimal
    // digits. "Zone,0" and "Hub,40000" then fail the range test.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::uint32_t number = number_or_zero(digits);
    if (number < 1 || number > 32767) return std::nullopt;
    entry.number = static_cast<std::uint16_t>(number);
    return entry;
}

// The receipt's text of a finding without its "Error: "/"Warning: " word,
// a byte 0 shown as "?" as in the receipt.
std::string finding_message(std::uint8_t code, std::string_view errstr) {
    // The printed line already says "error:" or "warning:", so one leading word of that kind is
    // removed from the receipt text.
    std::string text = finding_text(code, errstr);
    for (std::string_view prefix : {std::string_view("Error: "), std::string_view("Warning: ")}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text.erase(0, prefix.size());
            break;
        }
    }
    for (char& c : text) {
        if (c == '\0') c = '?';
    }
    return text;
}

// "1 error", "0 errors", "2 warnings".
std::string counted(std::uint32_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

// Any argument may ask for the check. "--checked" does not count, because the character after
// "--check" must be "=".
bool wants_check(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == k_check_switch ||
            (arg.size() > k_check_switch.size() && arg.substr(0, k_check_switch.size()) == k_check_switch &&
             arg[k_check_switch.size()] == '=')) {
            return true;
        }
    }
    return false;
}

int run_check(int argc, char** argv) {
    TCheckArgs args;
    if (!parse_args(argc, argv, args)) return k_check_usage;
    // Help prints the banner and usage to standard output and exits 0 without reading any file.
    if (args.help) {
        std::cout << banner() << "\n\n";
        print_check_usage(std::cout);
        return k_check_clean;
    }

    TLineRules rules;
    if (args.standard) {
        const auto standard = parse_standard_word(*args.standard);
        if (!standard) {
            usage_error("Invalid --standard: " + quoted(*args.standard) + " (classic or FTS5000)");
            return k_check_usage;
        }
        rules.standard = *standard;
    }
    // An absent switch is handled as an empty list.
    const std::vector<std::string> flags = split_allow_flags(args.allow_flags.value_or(""));
    rules.allow_flags = flags;
    const std::vector<std::uint16_t> rates = parse_baud_list(args.allow_baud.value_or(""));
    rules.baud = rates;
    // Without --entry, the entry stays default-constructed and is passed on as it is.
    TPartEntry first;
    if (args.entry) {
        const auto entry = parse_entry(*args.entry);
        if (!entry) {
            usage_error("Invalid --entry: " + quoted(*args.entry) +
                        " (Zone, Region, Host or Hub, a comma and a number 1-32767)");
            return k_check_usage;
        }
        first = *entry;
    }

    const std::string& path = *args.file;
    // "-" reads standard input, and findings then carry the name "<stdin>".
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? std::string(k_stdin_name) : path;
    TTextReader in;
    if (!(from_stdin ? in.open_stdin() : in.open(path))) {
        std::cerr << "Could not open " << quoted(name) << "!\n";
        return k_check_unreadable;
    }

    // The intake's own check, with its line numbers: what the update lacks as
    // a whole is reported on the line after its last.
    std::uint32_t errors = 0;
    std::uint32_t warnings = 0;
    const TUpdateLines read = check_update_lines(
        in, rules, first,
        [&](std::uint32_t line_number, std::string_view, std::uint8_t code, std::string_view errstr) {
            const bool warning = is_warning(code);
            ++(warning ? warnings : errors);
            std::cout << name << ':' << line_number << (warning ? ": warning: " : ": error: ")
                      << finding_message(code, errstr) << '\n';
        });
    const bool read_failed = read.read_failed;
    // A failure to close is only reported and does not change the exit status.
    if (!in.close()) std::cerr << "Could not close " << quoted(name) << "!\n";
    if (read_failed) {
        // Standard output is flushed first, so findings printed before the failure come out ahead
        // of the message on standard error. The status is 3 even though findings were already
        // printed.
        std::cout.flush();
        std::cerr << "Could not read " << quoted(name) << "!\n";
        return k_check_unreadable;
    }
    // This prints, for example, "upd.txt: 1 error, 2 warnings". std::endl flushes the summary.
    std::cout << name << ": " << counted(errors, "error") << ", " << counted(warnings, "warning")
              << std::endl;
    // Errors outweigh warnings: 1 error with 5 warnings exits with 2.
    if (errors != 0) return k_check_errors;
    return warnings != 0 ? k_check_warnings : k_check_clean;
}

}  // namespace quilt
