// Writes the seed corpora of the message base fuzz targets: for each kind an
// empty area and one holding two messages, each packed into one container
// file (fuzz_support.h). Usage: fuzz_seedgen <corpus directory>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_kinds.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    using namespace quilt;
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seedgen <corpus directory>\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::pair<char, const char*> kinds[] = {
        {'F', "msgbase_fido"}, {'S', "msgbase_squish"}, {'H', "msgbase_hudson"}, {'E', "msgbase_ezycom"}, {'J', "msgbase_jam"}};
    for (const auto& [kind, target] : kinds) {
        fs::create_directories(out + "/" + target);
        for (int messages : {0, 2}) {
            const std::string& dir = fuzz::scratch_dir();
            fuzz::clear_dir(dir);
            fuzz::prepare_area(kind, dir);
            auto base = fuzz::make_base(kind);
            base->SETMSGPATH(fuzz::area_location(kind, dir));
            if (kind == 'F' || kind == 'S') (void)base->CREATEMSGBASE(0, 0);
            if (base->OPENMSGBASE() != 0) {
                std::fprintf(stderr, "%s: cannot open a new area\n", target);
                return 1;
            }
            for (int i = 0; i < messages; ++i) fuzz::write_small_message(*base);
            (void)base->CLOSEMSGBASE();
            const std::string seed = out + "/" + target + "/seed-" + std::to_string(messages);
            if (!fuzz::put_file(seed, fuzz::pack_files(fuzz::collect_files(dir)))) return 1;
        }
    }
    return 0;
}
