// Fido stored messages: setting up, the area's path and directory, and the
// set of message numbers present.
#include "msgbase/fido/fidomsg.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "msgbase/shfile.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

using namespace fidomsg;

namespace {

// The number of a stored message name "<digits>.msg" (any case), else 0.
std::int32_t msg_number_of(std::string_view name) {
    if (name.size() < 5) return 0;
    std::string ext = UPSTR(name.substr(name.size() - 4));
    if (ext != ".MSG") return 0;
    std::string_view stem = name.substr(0, name.find('.'));
    if (stem.empty() || stem.size() > 5) return 0;
    std::int32_t n = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= k_max_msgnum ? n : 0;
}

}  // namespace

TFidoMsgBase::~TFidoMsgBase() {
    if (!FM) return;
    close_read_msg();
    if (FM->TMPOPEN) REMOVETMP();
}

bool TFidoMsgBase::INIT() {
    if (FM) {
        close_read_msg();
        if (FM->TMPOPEN) REMOVETMP();
    }
    FM.reset(new (std::nothrow) TFidoMsgState);
    return FM != nullptr;
}

std::string TFidoMsgBase::msg_path(std::int32_t n) const {
    if (!FM) return {};
    return FM->NETMAILPATH.str() + std::to_string(n) + ".msg";
}

std::string TFidoMsgBase::area_dir() const {
    return FM->NETMAILPATH.empty() ? std::string(".") : FM->NETMAILPATH.str();
}

// An empty setting means the current directory, as it did under DOS. A
// setting too long for the area's records is refused rather than cut, since
// the cut name would be another directory.
void TFidoMsgBase::SETMSGPATH(std::string_view ST) {
    if (!FM) return;
    std::string_view dir = ST;
    if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    FM->path_too_long = dir.size() > k_max_path;
    FM->NETMAILPATH = FM->path_too_long || ST.empty() ? std::string() : ADDDIRSEP(ST);
}

bool TFidoMsgBase::MSGBASEEXISTS() { return area_ok() && fsys::is_directory(area_dir()); }

std::uint16_t TFidoMsgBase::OPENMSGBASE() {
    if (!FM) return k_status_invalid;
    if (FM->path_too_long) return k_status_too_long;
    RESCAN();
    return MSGBASEEXISTS() ? 0 : k_st_no_area;
}

std::uint16_t TFidoMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!FM) return k_status_invalid;
    if (FM->path_too_long) return k_status_too_long;
    if (FM->NETMAILPATH.empty()) return 0;
    return share::MAKEPATH(FM->NETMAILPATH.str()) ? 0 : k_st_no_area;
}

void TFidoMsgBase::SETMAILTYPE(TMsgMailType MT) {
    if (FM) FM->MAILTYPE = MT;
}

void TFidoMsgBase::SETDEFAULTZONE(std::uint16_t DZ) {
    if (FM) FM->DEFAULTZONE = DZ;
}

// Numbers of the *.msg files of the directory (names of any case; regular
// files only, no hidden ones).
void TFidoMsgBase::RESCAN() {
    if (!FM) return;
    FM->MSGPRESENT.fill(0);
    if (FM->path_too_long) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(area_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        const std::int32_t n = msg_number_of(name);
        std::error_code type_ec;
        if (n != 0 && it->is_regular_file(type_ec)) mark_present(n, true);
    }
}

bool TFidoMsgBase::present(std::int32_t n) const {
    if (n < 0 || n > k_max_msgnum) return false;
    return (FM->MSGPRESENT[static_cast<std::size_t>(n / 8)] & (1u << (n % 8))) != 0;
}

void TFidoMsgBase::mark_present(std::int32_t n, bool on) {
    if (n < 0 || n > k_max_msgnum) return;
    auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    std::uint8_t& byte = FM->MSGPRESENT[static_cast<std::size_t>(n / 8)];
    byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
}

std::int32_t TFidoMsgBase::GETHIGHMSGNUM() {
    if (!FM) return 0;
    for (std::size_t byte = FM->MSGPRESENT.size(); byte-- > 0;) {
        const std::uint8_t v = FM->MSGPRESENT[byte];
        if (v == 0) continue;
        int bit = 7;
        while (!(v & (1u << bit))) --bit;
        return static_cast<std::int32_t>(byte) * 8 + bit;
    }
    return 0;
}

}  // namespace quilt
