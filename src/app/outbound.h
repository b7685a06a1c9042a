#pragma once
// Handing a file to a binkp mailer through a BinkleyTerm-style outbound: the
// file's path is appended to the flow file of the destination, so that the
// mailer sends it at its next session with that node, without a tosser run.
//
// Layout: the default outbound directory D serves one zone. Another zone z
// lives in the sibling D.zzz (z in lower-case hex, at least three digits);
// a point lives in NNNNnnnn.pnt inside its boss node's directory. A node's
// files are named by net and node (NNNNnnnn, four lower-case hex digits each;
// a point's by its number, eight digits) with the extension of the flavour:
// .ilo immediate, .clo crash, .dlo direct, .flo normal, .hlo hold.
//
// Flow files belong to the mailer as much as to us: it marks sent lines in
// place and deletes the file when all are sent. So a flow file is only ever
// appended to, and only while we hold the node's busy flag NNNNnnnn.bsy,
// created exclusively and removed at once; a flag someone else holds is
// waited for with the shared retry policy (TRIES attempts, TRYDELAY apart).
//
// Our flag holds one line, "<pid> <host name> quilt". A flag of that form
// written on this host by a process that runs no more (a run that was killed
// while it held it) is removed at once; any other flag is only ever waited
// for, and reported when it has not been touched for longer than the
// outbound's stale age (a mailer refreshes its flags while its session runs).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/syserr.h"

namespace quilt {

enum class TFlavour : std::uint8_t { normal, crash, hold, direct, immediate };

// The outbound a file is attached through.
struct TOutbound {
    std::string dir;         // the default outbound directory
    std::uint16_t zone = 0;  // the zone it serves; 0 = our own zone
    // A busy flag of another program that stays and was last changed longer
    // ago than this many hours is reported (TAttachResult::busy_since).
    std::uint16_t busy_stale_hours = 12;
};

// A destination node or point.
struct TBsoAddr {
    std::uint16_t zone = 0;  // 0 = the outbound's zone
    std::uint16_t net = 0;
    std::uint16_t node = 0;
    std::uint16_t point = 0;
};

enum class TAttachStatus : std::uint8_t {
    attached,  // the line was appended
    present,   // an unsent line names the file already: nothing written
    busy,      // the busy flag stayed held by another program
    refused,   // the flow file's name is taken by no regular file (a FIFO, a
               // device, a directory): nothing was written
    failed,    // a directory or file could not be made or written (see error)
};

struct TAttachResult {
    TAttachStatus status = TAttachStatus::failed;
    std::string flow_file;  // the flow file used, or that would have been
    std::string busy_flag;
    // With `failed`, why. With `attached` or `present`, a failure to remove
    // our busy flag afterwards (the mailer then skips the node until it is
    // gone); none otherwise.
    TIoError error = TIoError::none;
    // The text of a flag of ours, left by a run of this host that ended
    // without removing it, that was removed before the attach; empty when
    // there was none.
    std::string removed_flag;
    // With `busy`: the first line of the flag that stayed (at most 80 bytes),
    // and, when it was last changed more than busy_stale_hours ago, that
    // moment in seconds since 1970 (0 otherwise).
    std::string busy_holder;
    std::int64_t busy_since = 0;
};

// The text of our busy flag for process `pid` on host `host`, without the
// LF: "<pid> <host> quilt", the host name cut so that the line stays under
// 70 characters.
std::string busy_flag_text(long pid, std::string_view host);

// 'i', 'c', 'd', 'f' or 'h'.
char flavour_letter(TFlavour flavour);

// The directory holding the flow files of `dest` (created or not), and the
// flow file's path in lower case, for an outbound that serves `zone`.
std::string bso_directory(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest);
std::string flow_file_path(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest,
                           TFlavour flavour);

// Appends the absolute path of `file` (a relative path is taken from the
// current directory), with no directive, so that the mailer leaves the file
// in place after sending, to the flow file of `dest` and `flavour`. An
// existing flow file of that name in any case is used as it is; missing
// directories are created. The busy flag is held only for the append. The
// flow file is opened without waiting and used only when it is a regular
// file.
[[nodiscard]] TAttachResult attach_to_outbound(const TOutbound& out, std::uint16_t own_zone,
                                               const TBsoAddr& dest, TFlavour flavour,
                                               std::string_view file);

}  // namespace quilt
