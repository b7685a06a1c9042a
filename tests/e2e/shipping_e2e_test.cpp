// What a segment ships as, from end to end: the nodediff from the previous
// segment, the ZIP archives of segment and diff with the submission attaching
// the archive, and zipped updates in the inbound, hostile ones included.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "app/nodediff.h"
#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

// The names directly in `dir`.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// Every path below `dir`, relative to it.
std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        out.insert(std::filesystem::relative(e.path(), dir).string());
    }
    return out;
}

struct TArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A ZIP archive as a part's coordinator might send it: members of `name`
// and `data`, encrypted with `passphrase` when one is given.
void make_zip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members,
              const char* passphrase = nullptr) {
    std::unique_ptr<archive, TArchiveWriteFree> a(archive_write_new());
    ASSERT_EQ(archive_write_set_format_zip(a.get()), ARCHIVE_OK);
    if (passphrase != nullptr) {
        ASSERT_EQ(archive_write_set_options(a.get(), "zip:encryption=zipcrypt"), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_passphrase(a.get(), passphrase), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& [name, data] : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        EXPECT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK) << archive_error_string(a.get());
        EXPECT_EQ(archive_write_data(a.get(), data.data(), data.size()),
                  static_cast<la_ssize_t>(data.size()));
        archive_entry_free(e);
    }
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

// Two weeks of a composite segment: the parts' accepted updates change
// between the builds at the start, the middle and the end.
const char* const k_hub100_week1 =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600,CM\r\n"
    ",101,Alpha,Town,Bob,1-555-0101,2400\r\n"
    ",102,Beta,Town,Cy,1-555-0102,2400\r\n"
    ",103,Gamma,Town,Di,1-555-0103,2400\r\n";
const char* const k_hub100_week2 =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600,CM,XA\r\n"
    ",101,Alpha,Town,Bob,1-555-0101,2400\r\n"
    ",103,Gamma,Town,Di,1-555-0103,9600\r\n"
    ",104,Delta,Town,Ed,1-555-0104,2400\r\n";
const char* const k_hub200_week1 =
    "Hub,200,Hub_Two,Town,Fay,1-555-0200,9600\r\n"
    ",201,Eta,Town,Gus,1-555-0201,2400\r\n";
const char* const k_hub200_week2 =
    "Hub,200,Hub_Two,Town,Fay,1-555-0200,9600\r\n"
    ",205,Zeta,Town,Jo,1-555-0205,2400\r\n";

const char* const k_week1 = "2026-12-11 10:00:00";  // Friday, day 345
const char* const k_week2 = "2026-12-18 10:00:00";  // Friday, day 352

class ShippingE2eTest : public E2eTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(has_faketime()) << "faketime is not installed (scripts/deps.sh faketime)";
        E2eTest::SetUp();
        std::filesystem::create_directories(path("tmp"));
    }

    // The composite segment MYNET of two hubs, built on Fridays: `keys`
    // first, then the segment's own.
    void configure_mynet(const Keys& keys, const Keys& general = {}) {
        Keys seg = keys;
        seg.insert(seg.end(), {{"Type", "Composite"},
                               {"NetName", "MyNet"},
                               {"Process", "Friday"},
                               {"Data", "Host,240,My_Net,Town,Op,1-555-0001,9600,CM"},
                               {"File", "Hub,100,HUB100.UPD,2:240/100"},
                               {"File", "Hub,200,HUB200.UPD,2:240/200"}});
        configure(seg, general);
    }

    RunResult run_at(const std::string& when, const std::string& sw = "/P") {
        return run_quilt_at(when, {"MYNET", sw}, dir_.path(),
                            {{"QUILT", dir_.path()}, {"MSGID", ""}, {"TMPDIR", path("tmp")}});
    }

    void write_updates(int week) {
        write_file(path("upd/HUB100.UPD"), week == 1 ? k_hub100_week1 : k_hub100_week2);
        write_file(path("upd/HUB200.UPD"), week == 1 ? k_hub200_week1 : k_hub200_week2);
    }

    // The list that `diff` makes of `old_list`, or a failure.
    ::testing::AssertionResult applies(const std::string& old_list, const std::string& diff,
                                       const std::string& new_list) {
        const std::string out = path("applied");
        const TApplyResult r = apply_nodediff(old_list, diff, out);
        if (!r.ok) return ::testing::AssertionFailure() << "does not apply: " << r.error;
        if (read_file(out) != read_file(new_list)) {
            return ::testing::AssertionFailure() << "gives another list than " << new_list;
        }
        std::filesystem::remove(out);
        return ::testing::AssertionSuccess();
    }

    // `unzip -t` passes `zip`, which holds exactly `member`, and unpacking it
    // gives the file `original` byte for byte.
    void expect_archive_of(const std::string& zip, const std::string& member,
                           const std::string& original) {
        SCOPED_TRACE(zip);
        const RunResult t = run_program(find_program("unzip"), {"-t", path(zip)}, dir_.path());
        EXPECT_EQ(t.exit_code, 0) << t.out;
        EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
        const std::string x = path("x");
        std::filesystem::remove_all(x);
        std::filesystem::create_directories(x);
        const RunResult u = run_program(find_program("unzip"), {"-q", path(zip)}, x);
        ASSERT_EQ(u.exit_code, 0) << u.out;
        EXPECT_EQ(entries(x), std::set<std::string>{member});
        EXPECT_TRUE(read_file(x + "/" + member) == read_file(path(original)));
        std::filesystem::remove_all(x);
    }

    // Two weekly builds with OUTFILE `outfile` and OUTDIFF `outdiff`: the
    // first has no previous segment, the second writes the diff from the first.
    void check_two_weeks(const std::string& outfile, const std::string& outdiff,
                         const std::string& first, const std::string& second,
                         const std::string& diff) {
        configure_mynet({{"OutFile", outfile}, {"OutDiff", outdiff}});
        write_updates(1);
        RunResult r = run_at(k_week1);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(entries(path("out")), std::set<std::string>{first});
        EXPECT_TRUE(logged('#', "no previous segment: no diff written")) << log();
        std::filesystem::copy_file(path("out/" + first), path("old"));

        write_updates(2);
        r = run_at(k_week2);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(entries(path("out")), (std::set<std::string>{first, second, diff}))
            << "the diff, and nothing temporary";
        EXPECT_NE(read_file(path("out/" + second)), read_file(path("old")));
        EXPECT_TRUE(applies(path("old"), path("out/" + diff), path("out/" + second)));
        EXPECT_TRUE(logged('#', "created diff out/" + diff)) << log();
        EXPECT_TRUE(entries(path("tmp")).empty());
    }
};

TEST_F(ShippingE2eTest, DiffFromLastWeeksSegmentOfADaynumberedOutfile) {
    check_two_weeks("MYNET", "MYNDIFF", "MYNET.345", "MYNET.352", "MYNDIFF.352");

    // A second build on the same day replaces MYNET.352 and diffs from last
    // week's MYNET.345 again, never from the file it replaces.
    write_file(path("upd/HUB200.UPD"),
               std::string(k_hub200_week2) + ",202,Theta,Town,Hal,1-555-0202,2400\r\n");
    const RunResult r = run_at("2026-12-18 11:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(read_file(path("out/MYNET.352")).find(",202,Theta"), std::string::npos);
    EXPECT_TRUE(applies(path("out/MYNET.345"), path("out/MYNDIFF.352"), path("out/MYNET.352")));
}

TEST_F(ShippingE2eTest, DiffFromTheReplacedFileOfADottedOutfile) {
    check_two_weeks("MYNET.LST", "MYNET.DIF", "MYNET.LST", "MYNET.LST", "MYNET.DIF");
}

// A configured diff name that is the segment's own is refused, so the
// segment is never overwritten by its diff; the diff is a step left undone.
TEST_F(ShippingE2eTest, DiffNamedLikeTheSegmentIsRefused) {
    configure_mynet({{"OutFile", "MYNET"}, {"OutDiff", "mynet"}});
    write_updates(1);
    ASSERT_EQ(run_at(k_week1).exit_code, 3);
    write_updates(2);
    ASSERT_EQ(run_at(k_week2).exit_code, 3);
    EXPECT_EQ(entries(path("out")), (std::set<std::string>{"MYNET.345", "MYNET.352"}));
    EXPECT_EQ(read_file(path("out/MYNET.352")).find(";A MyNet Nodelist for Friday, December 18"),
              0u);
    EXPECT_TRUE(logged('!', "Not writing diff \"out/mynet.352\": it would replace the segment"))
        << log();
}

// ARCHIVE=ZIP: the segment and its diff each get an archive that unzip reads
// back, and the submission netmail attaches the segment's archive; the batch
// line still names the segment.
TEST_F(ShippingE2eTest, ArchivesAreWrittenAndTheSubmissionAttachesOne) {
    configure_mynet({{"OutFile", "MYNET"},
                     {"OutDiff", "MYNDIFF"},
                     {"Archive", "zip"},
                     {"Submit", "2:24/0"},
                     {"CreateBatch", "seg.bat"},
                     {"CallBatch", "nldiff"}});
    write_updates(1);
    ASSERT_EQ(run_at(k_week1).exit_code, 0);
    EXPECT_EQ(entries(path("out")), (std::set<std::string>{"MYNET.345", "MYNET.Z45"}));
    write_updates(2);
    const RunResult r = run_at(k_week2);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(entries(path("out")),
              (std::set<std::string>{"MYNET.345", "MYNET.Z45", "MYNET.352", "MYNET.Z52",
                                     "MYNDIFF.352", "MYNDIFF.Z52"}));
    expect_archive_of("out/MYNET.Z52", "MYNET.352", "out/MYNET.352");
    expect_archive_of("out/MYNDIFF.Z52", "MYNDIFF.352", "out/MYNDIFF.352");
    EXPECT_TRUE(applies(path("out/MYNET.345"), path("out/MYNDIFF.352"), path("out/MYNET.352")));

    const std::vector<RawFidoMsg> msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, path("out/MYNET.Z45"));
    EXPECT_EQ(msgs[1].subject, path("out/MYNET.Z52"));
    EXPECT_TRUE(logged(':', "submitting " + path("out/MYNET.Z52") + " to 2:24/0")) << log();
    EXPECT_TRUE(logged('#', "created archive out/MYNDIFF.Z52")) << log();
    EXPECT_EQ(read_file(path("seg.bat")), "nldiff out/MYNET no-diff 3 5 2 3 4 5\r\n");
}

TEST_F(ShippingE2eTest, TheOutboundAttachesTheArchive) {
    std::filesystem::create_directories(path("outbound"));
    configure_mynet({{"OutFile", "MYNET.LST"}, {"Archive", "ZIP"}, {"Submit", "2:24/0,hold"}},
                    {{"Outbound", path("outbound")}});
    write_updates(1);
    ASSERT_EQ(run_at(k_week1).exit_code, 0);
    // net 24 = 0x0018, node 0: hold flavour.
    std::string flow = read_file(path("outbound/00180000.hlo"));
    while (!flow.empty() && (flow.back() == '\n' || flow.back() == '\r')) flow.pop_back();
    EXPECT_EQ(flow, path("out/MYNET.ZST")) << "the one line of the flow file";
    expect_archive_of("out/MYNET.ZST", "MYNET.LST", "out/MYNET.LST");
    EXPECT_TRUE(std::filesystem::is_empty(path("netmail")));
}

// An archive that cannot be written is not submitted, and neither is an
// older archive of that name; both are steps left undone.
TEST_F(ShippingE2eTest, ASegmentWhoseArchiveFailsIsNotSubmitted) {
    configure_mynet({{"OutFile", "MYNET"}, {"Archive", "ZIP"}, {"Submit", "2:24/0"}});
    write_updates(1);
    std::filesystem::create_directories(path("out/MYNET.Z45/in_the_way"));
    ASSERT_EQ(run_at(k_week1).exit_code, 3);
    EXPECT_TRUE(exists(path("out/MYNET.345")));
    EXPECT_TRUE(std::filesystem::is_empty(path("netmail")));
    EXPECT_TRUE(logged('!', "Could not create archive \"out/MYNET.Z45\": ")) << log();
    EXPECT_TRUE(logged('!', "Not submitting \"out/MYNET.Z45\": it was not written")) << log();
    EXPECT_FALSE(logged(':', "submitting ")) << log();
}

TEST_F(ShippingE2eTest, ArchiveKeyTakesNoOrZip) {
    struct TCase {
        const char* value;
        int exit_code;
    };
    const TCase cases[] = {
        {"", 0}, {"no", 0}, {" Zip ", 0}, {"RAR", 2}, {"YES", 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.value);
        configure_mynet({{"OutFile", "MYNET"}, {"Archive", c.value}});
        const RunResult r = run_at(k_week1, "/T");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_EQ(r.out.find("Invalid ARCHIVE: \"" + std::string(c.value) + "\" (ZIP or NO)") !=
                      std::string::npos,
                  c.exit_code == 2)
            << r.out;
    }
}

}  // namespace
}  // namespace quilt::testing

namespace quilt::testing {
namespace {

const char* const k_clean =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600,CM\r\n,101,Node,Town,Bob,1-2-3,2400\r\n";
const char* const k_faulty = "Hubb,100,Sys,Town,Op,1-2-3,9600,CM\r\n";

class ZippedUpdateE2eTest : public ShippingE2eTest {
protected:
    void configure_hub100() {
        configure({{"OutFile", "MYNET"},
                   {"Process", "Friday"},
                   {"NotifyErr", "yes"},
                   {"NotifyOk", "yes"},
                   {"File", "Hub,100,HUB100.UPD,2:240/100"}});
    }
    // Empties the directories a run changes, for the next case of a table.
    void reset() {
        for (const char* d : {"in", "upd", "bad", "netmail", "tmp"}) {
            std::filesystem::remove_all(path(d));
            std::filesystem::create_directories(path(d));
        }
        std::filesystem::remove(path("quilt.log"));
        std::filesystem::remove(path("msgid.dat"));
    }
};

// The zipped update is found under either name in any case, its member in
// any case; it is checked and answered like a plain one, and the unpacked
// update and its archive are filed side by side, replacing the part's
// previous ones; nothing stays in the inbound or the temporary directory.
TEST_F(ZippedUpdateE2eTest, ZippedUpdatesAreCheckedAndFiledWithTheirArchive) {
    struct TCase {
        const char* archive;
        const char* member;
        const char* update;
        bool accepted;
    };
    const TCase cases[] = {
        {"HUB100.ZPD", "HUB100.UPD", k_clean, true},
        {"hub100.zpd", "hub100.upd", k_clean, true},
        {"HUB100.UPD.zip", "Hub100.Upd", k_clean, true},
        {"hub100.upd.ZIP", "HUB100.UPD", k_faulty, false},
        {"HUB100.ZPD", "HUB100.UPD", k_faulty, false},
    };
    configure_hub100();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.archive);
        reset();
        const std::string filed = c.accepted ? "upd" : "bad";
        write_file(path(filed + "/HUB100.UPD"), "last week's update\r\n");
        write_file(path(filed + "/" + c.archive), "last week's archive");
        make_zip(path(std::string("in/") + c.archive),
                 {{"README.TXT", "not the update\r\n"}, {c.member, c.update}});
        const std::string zip_bytes = read_file(path(std::string("in/") + c.archive));

        const RunResult r = run_at(k_week1, "/T");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(entries(path("in")).empty());
        EXPECT_TRUE(entries(path("tmp")).empty());
        EXPECT_EQ(entries(path(filed)), (std::set<std::string>{"HUB100.UPD", c.archive}));
        EXPECT_TRUE(entries(path(c.accepted ? "bad" : "upd")).empty());
        EXPECT_EQ(read_file(path(filed + "/HUB100.UPD")), c.update);
        EXPECT_TRUE(read_file(path(filed + "/" + c.archive)) == zip_bytes);
        const std::vector<RawFidoMsg> msgs = messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].subject, c.accepted ? "HUB100.UPD received: No errors"
                                              : "HUB100.UPD received: contained ERRORS!");
        EXPECT_TRUE(logged(':', "Found \"in/" + std::string(c.archive) + "\" (2:240/100)"))
            << log();
    }
}

// A hostile or unusable archive is refused with a log line, gets no receipt
// and lands in the bad directory as it came; nothing is written anywhere
// else, the temporary directory included.
TEST_F(ZippedUpdateE2eTest, HostileArchivesAreRefusedAndMovedToTheBadDirectory) {
    struct TCase {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const TCase cases[] = {
        {"member climbing out",
         [](const std::string& p) {
             make_zip(p, {{"../HUB100.UPD", k_clean}});
         }},
        {"member with a path",
         [](const std::string& p) {
             make_zip(p, {{"sub/HUB100.UPD", k_clean}});
         }},
        {"encrypted member",
         [](const std::string& p) {
             make_zip(p, {{"HUB100.UPD", k_clean}}, "secret");
         }},
        {"damaged",
         [](const std::string& p) { write_file(p, std::string("PK\x03\x04", 4) + "broken"); }},
        {"update missing",
         [](const std::string& p) {
             make_zip(p, {{"HUB200.UPD", k_clean}});
         }},
        {"too many members",
         [](const std::string& p) {
             std::vector<std::pair<std::string, std::string>> many;
             for (int i = 0; i < 101; ++i) many.emplace_back("F" + std::to_string(i) + ".TXT", "x");
             many.back() = {"HUB100.UPD", k_clean};
             make_zip(p, many);
         }},
    };
    configure_hub100();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        c.make(path("in/HUB100.ZPD"));
        const std::string zip_bytes = read_file(path("in/HUB100.ZPD"));

        const RunResult r = run_at(k_week1, "/T");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(tree(dir_.path()),
                  (std::set<std::string>{"quilt.cfg", "quilt.log", "mynet.lck", "in", "upd", "bad",
                                         "bad/HUB100.ZPD", "out", "netmail", "tmp"}));
        EXPECT_TRUE(read_file(path("bad/HUB100.ZPD")) == zip_bytes);
        EXPECT_TRUE(logged('!', "Refused \"in/HUB100.ZPD\": ")) << log();
    }
}

}  // namespace
}  // namespace quilt::testing
