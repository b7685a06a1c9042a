// A message base built from fuzzed files: opening it, writing one message
// into it and reading every message back must neither crash nor hang,
// whatever the files hold. QUILT_FUZZ_KIND names the kind (the first
// letter of NETMAIL: F, S, H, E or J); the input is a container of the
// area's files (fuzz_support.h), as written by fuzz_seedgen.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "fuzz_kinds.h"
#include "msgbase/shfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No other process shares the area: a lock is never worth waiting for.
    quilt::share::TRIES = 1;
    quilt::share::TRYDELAY = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    const std::string& dir = fuzz::scratch_dir();
    fuzz::clear_dir(dir);
    for (const auto& [name, content] : fuzz::unpack_files(data, size)) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path(), ec);
        (void)fuzz::put_file(dir + "/" + name, content);
    }
    fuzz::prepare_area(QUILT_FUZZ_KIND, dir);

    auto base = fuzz::make_base(QUILT_FUZZ_KIND);
    if (!base) fuzz::fail("no back end");
    base->SETMSGPATH(fuzz::area_location(QUILT_FUZZ_KIND, dir));
    if (base->OPENMSGBASE() == 0) {
        fuzz::write_small_message(*base);
        (void)base->CLOSEMSGBASE();
    }
    base = fuzz::make_base(QUILT_FUZZ_KIND);
    base->SETMSGPATH(fuzz::area_location(QUILT_FUZZ_KIND, dir));
    if (base->OPENMSGBASE() == 0) {
        fuzz::read_every_message(*base);
        (void)base->CLOSEMSGBASE();
    }
    return 0;
}
