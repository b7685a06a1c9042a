// The program as a whole: command line, configuration, log and write-back.
#include <sys/stat.h>

#include <regex>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

using AppE2eTest = E2eTest;

TEST_F(AppE2eTest, NoArgumentPrintsSyntaxAndExits1) {
    RunResult r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Quillet/2 0.9beta6\n\nSyntax: QUILT <SectionName> [/P|/T]\n");
}

TEST_F(AppE2eTest, HelpAndVersionExit0) {
    for (const char* a : {"-h", "--help", "--version"}) {
        RunResult r = run({a});
        EXPECT_EQ(r.exit_code, 0) << a;
        EXPECT_EQ(r.out.rfind("Quillet/2 0.9beta6\n", 0), 0u) << a;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << a;
    }
}

TEST_F(AppE2eTest, UnusableConfigurationExits2AndIsWrittenBack) {
    write_file(path("quilt.cfg"), "[general]\nLogLevel=3\n[MYNET]\nNetName = x ; name\n");
    RunResult r = run({"MYNET"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "Quillet/2 0.9beta6\n\nno Logfile defined!\n");
    EXPECT_EQ(read_file(path("quilt.cfg")), "[GENERAL]\r\nLogLevel=3\r\n[MYNET]\r\nNetName=x  ;name\r\n");
    EXPECT_FALSE(exists(path("quilt.log")));

    write_config("NetName=x\r\n");
    r = run({"OTHER"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("Section \"OTHER\" not found or empty!\n"), std::string::npos);
}

TEST_F(AppE2eTest, NoConfigurationFileAnywhere) {
    RunResult r = run({"MYNET"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("no Logfile defined!"), std::string::npos);
    EXPECT_FALSE(exists(path("quilt.cfg")));  // an empty store writes nothing
}

TEST_F(AppE2eTest, NormalRunLogsBeginSectionEndAndNormalisesTheConfiguration) {
    write_file(path("quilt.cfg"),
               "[general]\nLog = quilt.log ; the log\nLogLevel=5\n\nstray text line\n"
               "[mynet]\nProcess=Monday\nNetName=MyNet\n");
    chmod(path("quilt.cfg").c_str(), 0640);
    RunResult r = run({"mynet", "/T"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string stamp = "[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} QUILT ";
    const std::regex expected("\\+ " + stamp + "begin, Quillet/2 0\\.9beta6\r\n" +
                              "# " + stamp + "Section mynet\r\n" +
                              "\\+ " + stamp + "end, Quillet/2 0\\.9beta6\n\n\r\n");
    EXPECT_TRUE(std::regex_match(log(), expected)) << log();
    EXPECT_EQ(read_file(path("quilt.cfg")),
              "[GENERAL]\r\nLog=quilt.log  ;the log\r\nLogLevel=5\r\n[MYNET]\r\nProcess=Monday\r\n"
              "NetName=MyNet\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path("quilt.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Console: the section line and the end line, not the begin line.
    EXPECT_NE(r.out.find("QUILT Section mynet\n"), std::string::npos);
    EXPECT_EQ(r.out.find("begin, "), std::string::npos);
}

TEST_F(AppE2eTest, UnwritableLogStillEndsWith0) {
    write_file(path("quilt.cfg"), "[GENERAL]\r\nLog=nodir/sub/quilt.log\r\n[MYNET]\r\nNetName=x\r\n");
    RunResult r = run({"MYNET", "/T"});
    EXPECT_EQ(r.exit_code, 0);
    // Without a log nothing of the run reaches the console either.
    EXPECT_EQ(r.out.find("Section"), std::string::npos);
    EXPECT_NE(read_file(path("quilt.cfg")).find("Log=nodir/sub/quilt.log\r\n"), std::string::npos);
}

TEST_F(AppE2eTest, ConfigurationFoundThroughQuiltOrTheCurrentDirectory) {
    write_config("NetName=x\r\n");
    std::filesystem::create_directories(path("empty"));
    // QUILT names a directory without quilt.cfg: the current directory's is used.
    RunResult r = run_quilt({"MYNET", "/T"}, dir_.path(), {{"QUILT", path("empty")}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // QUILT names the directory from elsewhere.
    r = run_quilt({"MYNET", "/T"}, path("empty"), {{"QUILT", dir_.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Relative paths of the configuration are taken from the current directory.
    EXPECT_TRUE(exists(path("empty/quilt.log")));
}

TEST_F(AppE2eTest, LogLevelZeroKeepsOnlyTheBeginLine) {
    write_file(path("quilt.cfg"), "[GENERAL]\r\nLog=quilt.log\r\nLogLevel=0\r\n[MYNET]\r\nNetName=x\r\n");
    RunResult r = run({"MYNET", "/T"});
    EXPECT_EQ(r.exit_code, 0);
    std::string text = log();
    EXPECT_NE(text.find("begin, "), std::string::npos);
    EXPECT_EQ(text.find("Section"), std::string::npos);
    EXPECT_EQ(text.find("end, "), std::string::npos);
    EXPECT_NE(r.out.find("Section MYNET"), std::string::npos);
}

}  // namespace
}  // namespace quilt::testing
