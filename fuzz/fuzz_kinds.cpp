/*
 * Builds and drives the message base back ends for the fuzz targets and the seed generator.
 * make_base picks a back end by letter and initialises it, area_location turns a scratch directory
 * into the path that back end is given through SETMSGPATH, and prepare_area makes the subdirectory
 * the E kind needs before it opens. write_small_message and read_every_message both expect a base
 * that is already open. The reader caps how many messages and characters it takes, so a back end
 * that never reaches an end fails instead of hanging.
 */
#include "fuzz_kinds.h"

#include <filesystem>

#include "fuzz_support.h"
#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/jam.h"
#include "msgbase/squish/squish.h"

namespace quilt::fuzz {

// An unknown letter and a failed INIT both give null, so the caller sees one outcome for either.
std::unique_ptr<TMsgBase> make_base(char kind) {
    std::unique_ptr<TMsgBase> base;
    switch (kind) {
        case 'F': base = std::make_unique<TFidoMsgBase>(); break;
        case 'S': base = std::make_unique<TSquishMsgBase>(); break;
        case 'H': base = std::make_unique<THudsonMsgBase>(); break;
        case 'E': base = std::make_unique<TEzyMsgBase>(); break;
        case 'J': base = std::make_unique<TJamMsgBase>(); break;
        default: return nullptr;
    }
    if (!base->INIT()) return nullptr;
    return base;
}

// J and any other letter fall to the default, a file named netmail below dir; the H and E forms
// put a fixed prefix before the directory and pass the directory on unchanged.
std::string area_location(char kind, const std::string& dir) {
    switch (kind) {
        case 'F': return dir + "/";
        case 'S': return dir + "/netmail.sqd";
        case 'H': return "005" + dir + "/";
        case 'E': return "0005" + dir + "/";
        default: return dir + "/netmail";
    }
}

// Only E needs anything made first; errors stay in ec, so a directory that already exists, or one
// that cannot be made, is left for the open to report.
void prepare_area(char kind, const std::string& dir) {
    std::error_code ec;
    if (kind == 'E') std::filesystem::create_directories(dir + "/AREA1", ec);
}

void write_small_message(TMsgBase& base) {
    TMsgAddr orig{2, 240, 5, 0, {}};
    TMsgAddr dest{2, 240, 100, 1, {}};
    // The mail type is set before STARTNEWMSG, and the header and text calls follow it; the result
    // of WRITEMSG is discarded because a fuzzed base may refuse the write.
    base.SETMAILTYPE(MMTNETMAIL);
    base.STARTNEWMSG();
    base.SETFROM("Quillet/2 0.9beta6");
    base.SETORIG(orig);
    base.SETTO("Coordinator");
    base.SETDEST(dest);
    base.SETSUBJ("HUB100.UPD received: No errors");
    base.SETLOCAL(true);
    base.SETCRASH(false);
    base.SETKILLSENT(false);
    base.SETDATE("12-16-26");
    base.SETTIME("12:00");
    base.DOKLUDGELN("\x01MSGID: 2:240/5 0000001a");
    base.DOKLUDGELN("\x01PID: Quillet/2 0.9beta6");
    base.DOSTRINGLN("Your nodelist update, HUB100.UPD, has been received and processsed without errors.");
    base.DOSTRINGLN("--- Quillet/2 0.9beta6");
    (void)base.WRITEMSG();
}

void read_every_message(TMsgBase& base) {
    base.SETMAILTYPE(MMTNETMAIL);
    // The walk starts at message 1 and goes on through SEEKNEXT for as long as SEEKFOUND holds;
    // each message's header and text are set up before they are read.
    base.SEEKFIRST(1);
    int count = 0;
    while (base.SEEKFOUND()) {
        if (++count > 100000) fail("more messages than the files can hold");
        base.INITMSGHDR();
        base.MSGTXTSTARTUP();
        (void)base.GETFROM();
        (void)base.GETTO();
        (void)base.GETSUBJ();
        TMsgAddr a;
        base.GETORIG(a);
        base.GETDEST(a);
        long chars = 0;
        // The text is read one character at a time until EOM is set; the cap of 1 << 24, which is
        // 16777216 characters, turns a text that never ends into a failure.
        while (!base.EOM) {
            if (++chars > (1L << 24)) fail("a message text without end");
            (void)base.GETCHAR();
        }
        base.SEEKNEXT();
    }
}

}  // namespace quilt::fuzz
