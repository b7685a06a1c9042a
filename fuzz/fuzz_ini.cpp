// The configuration store: any file loads; an unchanged store would write
// back the very bytes it read; and an entry set afterwards is read back from
// the written file, while every entry that was there reads as before.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ini/inifile2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    const std::string path = fuzz::scratch_dir() + "/quilt.cfg";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!fuzz::put_file(path, input)) fuzz::fail("cannot write");

    std::string changed;
    std::vector<std::pair<std::string, std::string>> before;  // section + key, value
    {
        TIniFile ini;
        ini.INIT(path);
        if (ini.changed()) fuzz::fail("a store just loaded counts as changed");
        if (ini.render() != input) fuzz::fail("an unchanged store would not write back its bytes");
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
        for (const TIniSection* sec = ini.first_section(); sec != nullptr; sec = sec->NEXTSEC.get()) {
            if (sec->NAME.empty()) continue;
            for (const TIniOption* opt = sec->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
                if (opt->NAME.empty() || opt->NAME.view() == ";") continue;
                const std::string key = sec->NAME.str() + "\n" + opt->NAME.str();
                before.emplace_back(key, ini.READENTRY(sec->NAME.view(), opt->NAME.view()));
            }
        }
        ini.WRITEENTRY("FUZZNEW", "FuzzKey", "fuzz value", "");
        if (!ini.changed()) fuzz::fail("a new entry does not count as a change");
        changed = ini.render();
        ini.DELINI();
    }
    if (!fuzz::put_file(path, changed)) fuzz::fail("cannot write");
    TIniFile ini;
    ini.INIT(path);
    if (ini.READENTRY("FUZZNEW", "FuzzKey") != "fuzz value") fuzz::fail("the new entry is not read back");
    for (const auto& [key, value] : before) {
        const std::size_t nl = key.find('\n');
        if (ini.READENTRY(key.substr(0, nl), key.substr(nl + 1)) != value) {
            fuzz::fail("an entry reads otherwise after the write-back");
        }
    }
    ini.DELINI();
    return 0;
}
