// The program as a whole: command line, finding the configuration, the log,
// exit codes, and the configuration left as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Help and version run nothing, wherever they stand.
TEST_F(AppE2eTest, HelpAndVersionRunNothing) {
    configure({{"File", "Hub,100,HUB100.UPD,2:240/100"}});
    write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Op,1-555-0100,9600,CM\r\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"MYNET", "--help"}, {"MYNET", "/P", "-h"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args.back();
        EXPECT_EQ(r.out.rfind("Quillet/2 0.9beta6\n", 0), 0u) << args.back();
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args.back();
    }
    RunResult v = run({"MYNET", "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "Quillet/2 0.9beta6\n");
    EXPECT_TRUE(exists(path("in/HUB100.UPD")));
    EXPECT_FALSE(exists(path("quilt.log")));
    EXPECT_FALSE(exists(path("mynet.lck")));
}

// Every mistake on the command line: usage on standard error, exit 1, and
// nothing run.
TEST_F(AppE2eTest, StrictCommandLine) {
    configure({{"File", "Hub,100,HUB100.UPD,2:240/100"}, {"OutFile", "MYNET"}});
    write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Op,1-555-0100,9600,CM\r\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"MYNET", "-Process"}, "unknown switch \"-Process\""},
        {{"MYNET", "/X"}, "unknown switch \"/X\""},
        {{"MYNET", "/PT"}, "unknown switch \"/PT\""},
        {{"MYNET", "--quite"}, "unknown switch \"--quite\""},
        {{"MYNET", "OTHER"}, "one section name only; \"OTHER\" is one too many"},
        {{"MYNET", "/P", "/T"}, "/P and /T exclude each other"},
        {{"--check-config"}, "--check-config needs a section name"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_NE(r.out.find(std::string("quilt: ") + c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << c.message;
    }
    EXPECT_TRUE(exists(path("in/HUB100.UPD")));
    EXPECT_FALSE(exists(path("quilt.log")));
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
}

// /P, /T and /F are matched whole and in any case.
TEST_F(AppE2eTest, SwitchesInAnyCase) {
    configure({{"OutFile", "MYNET"}, {"Process", "Sunday"}});
    RunResult r = run_quilt_at("2026-12-16 10:00:00", {"MYNET", "/p"}, dir_.path(),
                               {{"QUILT", dir_.path()}, {"MSGID", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(exists(path("out/MYNET.350")));
    r = run_quilt_at("2026-12-20 10:00:00", {"MYNET", "-t"}, dir_.path(),
                     {{"QUILT", dir_.path()}, {"MSGID", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(exists(path("out/MYNET.354")));
}

TEST_F(AppE2eTest, EachMistakeFindingTheConfigurationHasItsMessage) {
    // Nothing anywhere.
    RunResult r = run({"MYNET"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("quilt: no configuration found: looked for \"" + dir_.path() +
                         "/quilt.cfg\" (the folder QUILT names) and \"quilt.cfg\" in the current "
                         "directory"),
              std::string::npos)
        << r.out;
    // QUILT names the file itself.
    configure({});
    r = run_quilt({"MYNET"}, dir_.path(), {{"QUILT", path("quilt.cfg")}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("quilt: QUILT names the file \"" + path("quilt.cfg") +
                         "\"; it must name the folder that holds quilt.cfg"),
              std::string::npos)
        << r.out;
    // A section that is not there.
    r = run({"OTHER"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("quilt.cfg: error: Section \"OTHER\" not found or empty!"), std::string::npos)
        << r.out;
    EXPECT_FALSE(exists(path("quilt.log")));
}

// A normal run leaves the configuration's bytes and time alone: LF line ends,
// comments, blank lines and a line of no recognised form (a warning) stay.
TEST_F(AppE2eTest, NormalRunLeavesTheConfigurationAlone) {
    const std::string text =
        "[general]\nLog = quilt.log ; the log\nLogLevel=5\nMaster=.\nUpdate=upd\nBad=bad\n"
        "OutPath=out\nMailDir=in\nNetmail=Fnetmail\n\nstray text line\n"
        "[mynet]\nProcess=Monday\nNetName=MyNet\nOwnAddr=2:240/5\nOutFile=MYNET\n";
    write_file(path("quilt.cfg"), text);
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("quilt.cfg").c_str(), old_times, 0), 0);
    RunResult r = run({"mynet", "/T"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("quilt.cfg:11: warning: a line of no recognised form is ignored"),
              std::string::npos)
        << r.out;
    const std::string stamp = "[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} QUILT ";
    const std::regex expected("\\+ " + stamp + "begin, Quillet/2 0\\.9beta6\n" + "# " + stamp +
                              "Section mynet\n" + "\\+ " + stamp + "end, Quillet/2 0\\.9beta6\n\n\n");
    EXPECT_TRUE(std::regex_match(log(), expected)) << log();
    EXPECT_EQ(read_file(path("quilt.cfg")), text);
    struct stat st {};
    ASSERT_EQ(stat(path("quilt.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    // Console: the section line and the end line, not the begin line.
    EXPECT_NE(r.out.find("QUILT Section mynet\n"), std::string::npos);
    EXPECT_EQ(r.out.find("begin, "), std::string::npos);
}

// A log that cannot be opened: every log line goes to standard error, and
// the exit code says so on the last line.
TEST_F(AppE2eTest, LogThatCannotBeOpenedGoesToStandardError) {
    mkfifo(path("fifo.log").c_str(), 0644);
    for (const char* log_name : {"nodir/sub/quilt.log", "fifo.log"}) {
        SCOPED_TRACE(log_name);
        configure({}, {{"Log", log_name}, {"LogLevel", "4"}});
        RunResult r = run({"MYNET", "/T"});
        EXPECT_EQ(r.exit_code, 3) << r.out;
        EXPECT_NE(r.out.find("QUILT Section MYNET\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Could not open the log file \"" + std::string(log_name) +
                             "\"; this run logs to standard error"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("quilt: 1 step was left undone; the lines above say which\n"),
                  std::string::npos)
            << r.out;
    }
}

// Relative paths are taken from the configuration's folder, wherever the
// run starts; QUILT naming a folder without quilt.cfg falls back to the
// current directory's.
TEST_F(AppE2eTest, RelativePathsFromTheConfigurationsFolder) {
    configure({});
    std::filesystem::create_directories(path("elsewhere"));
    RunResult r = run_quilt({"MYNET", "/T"}, path("elsewhere"), {{"QUILT", dir_.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(exists(path("quilt.log")));
    EXPECT_TRUE(exists(path("mynet.lck")));
    EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
    r = run_quilt({"MYNET", "/T"}, dir_.path(), {{"QUILT", path("elsewhere")}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Without LogLevel the log keeps receipts, filing, build and submission
// lines (level 4) but no details.
TEST_F(AppE2eTest, DefaultLogLevelKeepsEveryActionLine) {
    configure({{"OutFile", "MYNET"}, {"NotifyOk", "yes"}, {"File", "Hub,100,HUB100.UPD,2:240/100"}},
              {{"LogLevel", k_omit}});
    write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Op,1-555-0100,9600,CM\r\n");
    RunResult r = run({"MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string text = log();
    EXPECT_NE(text.find("sending OK-receipt to 2:240/100"), std::string::npos) << text;
    EXPECT_NE(text.find("created UPD out/MYNET."), std::string::npos) << text;
    EXPECT_NE(text.find("end, "), std::string::npos) << text;
}

TEST_F(AppE2eTest, LogLevelZeroKeepsOnlyTheBeginLine) {
    configure({}, {{"LogLevel", "0"}});
    RunResult r = run({"MYNET", "/T"});
    EXPECT_EQ(r.exit_code, 0);
    std::string text = log();
    EXPECT_NE(text.find("begin, "), std::string::npos);
    EXPECT_EQ(text.find("Section"), std::string::npos);
    EXPECT_EQ(text.find("end, "), std::string::npos);
    EXPECT_NE(r.out.find("Section MYNET"), std::string::npos);
}

// --quiet: the console shows warnings and errors only.
TEST_F(AppE2eTest, QuietShowsOnlyProblems) {
    configure({{"OutFile", "MYNET"}, {"NotifyOk", "yes"}, {"File", "Hub,100,HUB100.UPD,2:240/100"}});
    write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Op,1-555-0100,9600,CM\r\n");
    RunResult r = run({"--quiet", "MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "") << r.out;
    // A problem still shows: a directory in the way of the segment.
    std::filesystem::remove_all(path("out"));
    write_file(path("out"), "");
    r = run({"MYNET", "/P", "--quiet"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("quilt.cfg:7: error: OutPath: \"out/\" names no directory (Not a directory)"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace quilt::testing
