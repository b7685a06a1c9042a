/*
 * Extracts the last message's calls from a recording.
 */
#include "support/msgrecorder.h"

namespace quilt::testing {

std::vector<std::string> TRecording::last_message() const {
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& call : calls) {
        // Each STARTNEWMSG drops earlier lines: STARTNEWMSG, SETTO A, WRITEMSG, STARTNEWMSG, SETTO
        // B yields just SETTO B.
        if (call == "STARTNEWMSG") {
            out.clear();
            inside = true;
        } else if (call == "WRITEMSG") {
            inside = false;
        } else if (inside) {
            out.push_back(call);
        }
    }
    return out;
}

}  // namespace quilt::testing
