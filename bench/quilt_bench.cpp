// How fast the hot paths run on this machine, as Google Benchmark cases: the
// CRC-16 of a 64 MiB file and of the same bytes in memory, the text reader
// over that file, the line check on lines of the generated zone under the
// classic rules and under FTS5000, and netmail written into each kind of
// message base. Prints figures; passes or fails nothing.
//
//   build/quilt_bench [--benchmark_filter=REGEX] [other Google Benchmark flags]
//
// The scratch files live in a directory under $TMPDIR (else /tmp) that is
// removed at the end; keep its path short, since a Hudson base refuses long
// paths.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/linecheck.h"
#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/squish/squish.h"
#include "util/fd.h"
#include "util/generalp.h"
#include "util/textfile.h"
#include "zonegen.h"

namespace {

constexpr std::size_t k_crc_file_size = 64u << 20;
constexpr std::size_t k_sample_lines = 100000;

// What every case shares, made once before the first case runs.
struct TScratch {
    std::string dir;
    std::string text_file;          // 64 MiB of zone lines with CR LF
    std::vector<unsigned char> bytes;  // the same bytes in memory
    std::uint64_t text_lines = 0;
    std::vector<std::string> lines;  // lines of the zone for the line check
    std::vector<std::string> allow_flags = quilt::bench::zone_allow_flags();
};

TScratch* scratch = nullptr;

bool make_scratch(TScratch& s) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilt-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    s.dir = tmpl;
    s.lines = quilt::bench::sample_lines(k_sample_lines);

    // The CRC file: zone lines repeated to 64 MiB.
    s.bytes.reserve(k_crc_file_size);
    for (std::size_t i = 0; s.bytes.size() < k_crc_file_size; ++i) {
        const std::string& l = s.lines[i % s.lines.size()];
        const std::size_t room = k_crc_file_size - s.bytes.size();
        s.bytes.insert(s.bytes.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(std::min(room, l.size())));
        if (s.bytes.size() + 2 <= k_crc_file_size) {
            s.bytes.push_back('\r');
            s.bytes.push_back('\n');
            ++s.text_lines;
        } else {
            s.bytes.resize(k_crc_file_size, ' ');
        }
    }
    s.text_file = s.dir + "/crc.txt";
    quilt::TIoError err = quilt::TIoError::none;
    quilt::TFd fd = quilt::open_fd(s.text_file, O_WRONLY | O_CREAT | O_TRUNC, 0644, err);
    if (!fd) return false;
    return quilt::ok(quilt::write_all(fd.get(), s.bytes.data(), s.bytes.size())) &&
           quilt::ok(fd.close());
}

void BM_GETCRC16_File(benchmark::State& state) {
    std::uint16_t crc = 0;
    for (auto _ : state) {
        crc = quilt::GETCRC16(scratch->text_file);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(k_crc_file_size));
    state.counters["crc"] = crc;
}
BENCHMARK(BM_GETCRC16_File)->Unit(benchmark::kMillisecond);

void BM_CRC16_Memory(benchmark::State& state) {
    std::uint16_t crc = 0;
    for (auto _ : state) {
        crc = quilt::crc16_update(0, scratch->bytes.data(), scratch->bytes.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(scratch->bytes.size()));
    state.counters["crc"] = crc;
}
BENCHMARK(BM_CRC16_Memory)->Unit(benchmark::kMillisecond);

void BM_TextReader(benchmark::State& state) {
    std::uint64_t lines = 0;
    for (auto _ : state) {
        quilt::TTextReader in;
        if (!in.open(scratch->text_file)) {
            state.SkipWithError("cannot open the text file");
            return;
        }
        std::string line;
        while (in.next(line)) ++lines;
        (void)in.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(k_crc_file_size));
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_TextReader)->Unit(benchmark::kMillisecond);

// The rules of the generated zone's configuration under `standard`.
quilt::TLineRules zone_rules(quilt::TStandard standard) {
    quilt::TLineRules rules;
    rules.standard = standard;
    rules.baud = quilt::bench::k_zone_baud;
    rules.allow_flags = scratch->allow_flags;
    return rules;
}

// PARSELINE by the given rules, one line on its own, as a run checks lines.
void run_parseline(benchmark::State& state, const quilt::TLineRules& rules) {
    std::uint64_t findings = 0;
    const quilt::MarkFn mark = [&findings](std::uint8_t, std::string_view) { ++findings; };
    for (auto _ : state) {
        for (const std::string& line : scratch->lines) quilt::check_line(line, rules, mark);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(scratch->lines.size()));
    state.counters["findings_per_pass"] =
        static_cast<double>(findings) / static_cast<double>(state.iterations());
}

void BM_PARSELINE_Classic(benchmark::State& state) { run_parseline(state, zone_rules(quilt::STD_CLASSIC)); }
BENCHMARK(BM_PARSELINE_Classic)->Unit(benchmark::kMillisecond);

void BM_PARSELINE_FTS5000(benchmark::State& state) { run_parseline(state, zone_rules(quilt::STD_FTS5000)); }
BENCHMARK(BM_PARSELINE_FTS5000)->Unit(benchmark::kMillisecond);

// The whole-update check of a run under FTS5000, duplicate numbers included.
void BM_UpdateCheck_FTS5000(benchmark::State& state) {
    std::uint64_t findings = 0;
    const quilt::MarkFn mark = [&findings](std::uint8_t, std::string_view) { ++findings; };
    const quilt::TLineRules rules = zone_rules(quilt::STD_FTS5000);
    for (auto _ : state) {
        auto check = std::make_unique<quilt::TUpdateCheck>(rules);
        for (const std::string& line : scratch->lines) check->check(line, mark);
        check->finish(mark);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(scratch->lines.size()));
    state.counters["findings_per_pass"] =
        static_cast<double>(findings) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateCheck_FTS5000)->Unit(benchmark::kMillisecond);

// One ERROR receipt of 20 findings written into a base of kind TBase per
// iteration; `where` is its location under the scratch directory, `create`
// whether the base is created first.
template <class TBase>
void run_netmail(benchmark::State& state, const std::string& where, bool create) {
    auto base = std::make_unique<TBase>();
    if (!base->INIT()) {
        state.SkipWithError("INIT failed");
        return;
    }
    base->SETMSGPATH(where);
    if (const std::uint16_t status = create ? base->CREATEMSGBASE(0, 0) : 0; status != 0) {
        state.SkipWithError(("cannot create the base: status " + std::to_string(status)).c_str());
        return;
    }
    if (const std::uint16_t status = base->OPENMSGBASE(); status != 0) {
        state.SkipWithError(("cannot open the base: status " + std::to_string(status)).c_str());
        return;
    }
    base->SETMAILTYPE(quilt::MMTNETMAIL);
    const quilt::TMsgAddr orig{2, 2, 0, 0, {}}, dest{2, 10, 0, 0, {}};
    const std::string finding = ",123,Black_Cat_BBS,Berlin,Hans_Meier,49-30-1234567,9601,CM,XA";
    for (auto _ : state) {
        base->STARTNEWMSG();
        base->SETFROM("Quillet/2 0.9beta6");
        base->SETORIG(orig);
        base->SETTO("Coordinator");
        base->SETDEST(dest);
        base->SETSUBJ("REGION10.UPD received: contained ERRORS!");
        base->SETLOCAL(true);
        base->SETDATE("12-18-26");
        base->SETTIME("05:30");
        base->DOKLUDGELN("\x01MSGID: 2:2/0 0000002a");
        base->DOKLUDGELN("\x01PID: Quillet/2 0.9beta6");
        for (int l = 0; l < 20; ++l) {
            base->DOSTRINGLN("Line " + std::to_string(100 + l) + " > " + finding);
            base->DOSTRINGLN("Error: Invalid baudrate: \"9601\"");
            base->DOSTRINGLN("");
        }
        base->DOSTRINGLN("--- Quillet/2 0.9beta6");
        if (const std::uint16_t status = base->WRITEMSG(); status != 0) {
            state.SkipWithError(("write failed: status " + std::to_string(status)).c_str());
            break;
        }
    }
    (void)base->CLOSEMSGBASE();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Netmail_Fido(benchmark::State& state) {
    std::filesystem::create_directories(scratch->dir + "/fido");
    run_netmail<quilt::TFidoMsgBase>(state, scratch->dir + "/fido/", false);
}
BENCHMARK(BM_Netmail_Fido)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Netmail_Squish(benchmark::State& state) {
    run_netmail<quilt::TSquishMsgBase>(state, scratch->dir + "/netmail.sqd", true);
}
BENCHMARK(BM_Netmail_Squish)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Netmail_Hudson(benchmark::State& state) {
    std::filesystem::create_directories(scratch->dir + "/hudson");
    run_netmail<quilt::THudsonMsgBase>(state, "005" + scratch->dir + "/hudson/", false);
}
BENCHMARK(BM_Netmail_Hudson)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Netmail_Ezycom(benchmark::State& state) {
    std::filesystem::create_directories(scratch->dir + "/ezy/AREA1");
    run_netmail<quilt::TEzyMsgBase>(state, "0005" + scratch->dir + "/ezy/", false);
}
BENCHMARK(BM_Netmail_Ezycom)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TScratch s;
    scratch = &s;
    if (!make_scratch(s)) {
        std::fprintf(stderr, "cannot make the scratch files under %s\n", s.dir.c_str());
        return 1;
    }
    benchmark::AddCustomContext("crc_file", s.text_file + " (" + std::to_string(k_crc_file_size >> 20) +
                                                " MiB, " + std::to_string(s.text_lines) + " lines)");
    benchmark::AddCustomContext("line_check_lines", std::to_string(s.lines.size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
    return 0;
}
