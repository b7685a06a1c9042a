// The configuration store: any file loads, its write-back loads again, and
// a second write-back gives the same bytes as the first, so that repeated
// runs never change the file further.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ini/inifile2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    const std::string path = fuzz::scratch_dir() + "/quilt.cfg";
    if (!fuzz::put_file(path, std::string_view(reinterpret_cast<const char*>(data), size))) fuzz::fail("cannot write");

    std::string first;
    {
        TIniFile ini;
        ini.INIT(path);
        first = ini.render();
        ini.DELINI();
    }
    if (!fuzz::put_file(path, first)) fuzz::fail("cannot write");
    std::string second;
    {
        TIniFile ini;
        ini.INIT(path);
        second = ini.render();
        // Walking every section with the cursor ends.
        for (const TIniSection* sec = ini.first_section(); sec != nullptr; sec = sec->NEXTSEC.get()) {
            ini.SETSECTION(sec->NAME.view());
            int steps = 0;
            while (ini.SETNEXTOPT()) {
                if (++steps > 1 << 20) fuzz::fail("the cursor never reaches the end of a section");
                (void)ini.RESECENNAME();
                (void)ini.RESECENVALUE();
            }
        }
        ini.DELINI();
    }
    if (first != second) fuzz::fail("the second write-back differs from the first");
    return 0;
}
