#pragma once
// A scratch installation for end-to-end runs of quilt: the usual directories
// and a quilt.cfg with one segment section.
#include <gtest/gtest.h>

#include <cctype>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/fidoread.h"
#include "support/runquilt.h"
#include "support/tempdir.h"

namespace quilt::testing {

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"in", "upd", "bad", "out", "netmail"}) {
            std::filesystem::create_directories(dir_.file(d));
        }
    }

    using Keys = std::vector<std::pair<std::string, std::string>>;
    // As the value of a key in configure(): the key is left out.
    static inline const std::string k_omit = "\x01omit";

    // quilt.cfg with the segment section MYNET made of `segment`, in order,
    // and a [GENERAL] section pointing at the scratch directories (Log,
    // LogLevel 5, Master, Update, Bad, OutPath, MailDir, Netmail). A key of
    // `general` named like one of those replaces it (k_omit drops it); the
    // others follow them. OwnAddr 2:240/5, Process Monday and OutFile MYNET
    // are added to the segment unless it names them (k_omit drops them).
    void configure(const Keys& segment, const Keys& general = {}) {
        Keys gen = {{"Log", "quilt.log"}, {"LogLevel", "5"},   {"Master", "."},
                    {"Update", "upd"},    {"Bad", "bad"},      {"OutPath", "out"},
                    {"MailDir", "in"},    {"Netmail", "Fnetmail"}};
        merge_keys(gen, general);
        Keys seg = {{"OwnAddr", "2:240/5"}, {"Process", "Monday"}, {"OutFile", "MYNET"}};
        for (auto it = seg.begin(); it != seg.end();) {
            it = names(segment, it->first) ? seg.erase(it) : it + 1;
        }
        seg.insert(seg.end(), segment.begin(), segment.end());
        std::string text = "[GENERAL]\r\n" + render_keys(gen) + "[MYNET]\r\n" + render_keys(seg);
        write_file(dir_.file("quilt.cfg"), text);
    }

    RunResult run(const std::vector<std::string>& args) {
        return run_quilt(args, dir_.path(), {{"QUILT", dir_.path()}, {"MSGID", ""}});
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // The messages of the Fido netmail folder, in number order.
    std::vector<RawFidoMsg> messages(const std::string& folder = "netmail") {
        std::vector<RawFidoMsg> out;
        for (int n : fido_numbers(path(folder))) {
            RawFidoMsg m;
            EXPECT_TRUE(read_raw_fido(path(folder + "/" + std::to_string(n) + ".msg"), m));
            out.push_back(m);
        }
        return out;
    }

    static bool same_key(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
    static bool names(const Keys& keys, const std::string& key) {
        for (const auto& k : keys) {
            if (same_key(k.first, key)) return true;
        }
        return false;
    }
    // Replaces the keys of `base` that `over` names, appends the others.
    static void merge_keys(Keys& base, const Keys& over) {
        for (const auto& [key, value] : over) {
            bool replaced = false;
            for (auto& b : base) {
                if (same_key(b.first, key)) {
                    b.second = value;
                    replaced = true;
                }
            }
            if (!replaced) base.emplace_back(key, value);
        }
    }
    static std::string render_keys(const Keys& keys) {
        std::string text;
        for (const auto& [key, value] : keys) {
            if (value != k_omit) text += key + "=" + value + "\r\n";
        }
        return text;
    }

    std::string log() const { return read_file(dir_.file("quilt.log")); }

    // Whether the log has a line of the level `mark` whose text starts with
    // `text`.
    bool logged(char mark, const std::string& text) const {
        const std::string all = log();
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string_view line(all.data() + at, end - at);
            const std::size_t text_at = line.find(" QUILT ");
            if (!line.empty() && line[0] == mark && text_at != std::string_view::npos &&
                line.substr(text_at + 7).starts_with(text)) {
                return true;
            }
            at = end + 1;
        }
        return false;
    }

    TempDir dir_;
};

}  // namespace quilt::testing
