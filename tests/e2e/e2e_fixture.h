#pragma once
// A scratch installation for end-to-end runs of quilt: the usual directories
// and a quilt.cfg with one segment section.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

    // quilt.cfg with [GENERAL] pointing at the scratch directories and the
    // segment section MYNET made of `segment` (lines separated by "\n").
    void write_config(const std::string& segment, const std::string& netmail = "Fnetmail",
                      const std::string& extra_general = "") {
        write_file(dir_.file("quilt.cfg"),
                   "[GENERAL]\r\nLog=quilt.log\r\nLogLevel=5\r\nMaster=.\r\nUpdate=upd\r\n"
                   "Bad=bad\r\nOutPath=out\r\nMailDir=in\r\nNetmail=" + netmail + "\r\n" +
                       extra_general + "[MYNET]\r\n" + segment);
    }

    RunResult run(const std::vector<std::string>& args) {
        return run_quilt(args, dir_.path(), {{"QUILT", dir_.path()}, {"MSGID", ""}});
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    std::string log() const { return read_file(dir_.file("quilt.log")); }

    TempDir dir_;
};

}  // namespace quilt::testing
