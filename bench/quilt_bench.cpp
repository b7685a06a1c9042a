// Reports how fast the hot paths run on this machine: the line check over a
// real nodelist, the CRC-16 of a file, and netmail written into each kind of
// message base. Prints figures; passes or fails nothing.
//
//   build/quilt_bench [nodelist file]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/linecheck.h"
#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/squish/squish.h"
#include "util/generalp.h"
#include "util/textfile.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void bench_linecheck(const std::string& file) {
    quilt::TTextReader in;
    if (!in.open(file)) {
        std::printf("line check: cannot open %s\n", file.c_str());
        return;
    }
    std::vector<std::string> lines;
    std::string line;
    while (in.next(line)) lines.push_back(line);
    std::size_t findings = 0;
    const auto start = clock_type::now();
    const int rounds = 5;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& l : lines) {
            quilt::PARSELINE(l, {}, [&](std::uint8_t, std::string_view) { ++findings; });
        }
    }
    const double s = seconds_since(start);
    std::printf("line check: %zu lines x %d in %.3f s = %.0f lines/s (%zu findings per round)\n",
                lines.size(), rounds, s, static_cast<double>(lines.size()) * rounds / s,
                findings / rounds);
}

void bench_crc(const std::string& file) {
    const auto size = std::filesystem::file_size(file);
    const auto start = clock_type::now();
    const int rounds = 10;
    std::uint16_t crc = 0;
    for (int r = 0; r < rounds; ++r) crc = quilt::GETCRC16(file);
    const double s = seconds_since(start);
    std::printf("crc-16: %ju bytes x %d in %.3f s = %.1f MB/s (crc %u)\n",
                static_cast<std::uintmax_t>(size), rounds, s,
                static_cast<double>(size) * rounds / s / 1e6, crc);
}

void bench_base(const char* name, std::unique_ptr<quilt::TMsgBase> base, const std::string& where,
                bool create) {
    if (!base->INIT()) return;
    base->SETMSGPATH(where);
    if (create && base->CREATEMSGBASE(0, 0) != 0) {
        std::printf("%s: cannot create %s\n", name, where.c_str());
        return;
    }
    if (base->OPENMSGBASE() != 0) {
        std::printf("%s: cannot open %s\n", name, where.c_str());
        return;
    }
    base->SETMAILTYPE(quilt::MMTNETMAIL);
    quilt::TMsgAddr orig{2, 240, 5, 0, {}}, dest{2, 240, 100, 0, {}};
    const int count = 500;
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        base->STARTNEWMSG();
        base->SETFROM("Quillet/2 0.9beta6");
        base->SETORIG(orig);
        base->SETTO("Coordinator");
        base->SETDEST(dest);
        base->SETSUBJ("NET123.UPD received: contained ERRORS!");
        base->SETLOCAL(true);
        base->SETDATE("12-16-26");
        base->SETTIME("05:30");
        for (int l = 0; l < 20; ++l) base->DOSTRINGLN("Line 7 > ,1,Sys,Town,Op,1-2-3,9600,CM,XYZ");
        if (base->WRITEMSG() != 0) {
            std::printf("%s: write failed\n", name);
            break;
        }
    }
    const double s = seconds_since(start);
    base->CLOSEMSGBASE();
    std::printf("%s: %d messages in %.3f s = %.0f messages/s\n", name, count, s, count / s);
}

}  // namespace

int main(int argc, char** argv) {
    std::string nodelist = argc > 1 ? argv[1] : std::string(QUILT_SOURCE_DIR) + "/../shared/data/nodelist.362";
    bench_linecheck(nodelist);
    bench_crc(nodelist);

    char tmpl[] = "/tmp/quilt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/hudson");
    std::filesystem::create_directories(dir + "/ezy/AREA1");
    bench_base("fido", std::make_unique<quilt::TFidoMsgBase>(), dir + "/fido/", true);
    bench_base("squish", std::make_unique<quilt::TSquishMsgBase>(), dir + "/netmail.sqd", true);
    bench_base("hudson", std::make_unique<quilt::THudsonMsgBase>(), "005" + dir + "/hudson/", false);
    bench_base("ezycom", std::make_unique<quilt::TEzyMsgBase>(), "0005" + dir + "/ezy/", false);
    std::filesystem::remove_all(dir);
    return 0;
}
