#pragma once
// ZIP archives of segments and diffs going out, and of updates coming in,
// through libarchive. An archive we write holds one file under its own name
// with its modification time. An archive we read is distrusted: only the one
// member asked for is taken, into a private directory, and an archive that
// looks hostile or damaged is refused with a reason for the log.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/fsys.h"
#include "util/syserr.h"

namespace quilt {

// The name of the archive of `path`: the first letter of its extension
// replaced by "Z" (MYNET.352 -> MYNET.Z52, MYNET.LST -> MYNET.ZST). A name
// without an extension, or whose extension already starts with Z or z, gets
// ".zip" appended instead, so the archive never takes the file's own name.
std::string zip_name(std::string_view path);

struct TZipResult {
    bool ok = false;
    std::string error;  // why not, for the log
};

// Writes `zip_path` as a ZIP archive holding the file `file_path` under its
// own name (no directory) with its modification time, compressed with
// deflate. The archive is written to a temporary name beside `zip_path` and
// renamed into place when complete; on failure nothing changes.
[[nodiscard]] TZipResult write_zip(const std::string& file_path, const std::string& zip_path);

// A directory only this process uses (mode 0700, made with mkdtemp), removed
// with the files put into it when the object ends.
class TPrivateDir {
public:
    TPrivateDir() = default;
    ~TPrivateDir() { remove(); }
    TPrivateDir(const TPrivateDir&) = delete;
    TPrivateDir& operator=(const TPrivateDir&) = delete;

    // Makes a new directory in `parent` (TMPDIR, else /tmp, when empty).
    TIoError create(std::string_view parent = {});
    bool valid() const { return !path_.empty(); }
    // The directory, without a trailing "/"; empty before create().
    const std::string& path() const { return path_; }
    // path() + "/" + name, remembered so that remove() deletes it.
    std::string file(std::string_view name);
    // Deletes the files named through file() and the directory. Safe to call
    // twice; a file moved away in the meantime is no error.
    void remove();

private:
    std::string path_;
    std::vector<std::string> files_;
};

struct TUnzipLimits {
    std::uint64_t max_member_size = 16ULL * 1024 * 1024;
    unsigned max_members = 100;
};

struct TUnzipResult {
    bool ok = false;
    std::string reason;  // why the archive was refused, for the log
    std::string path;    // the extracted file, inside the private directory
    // The archive's name was no regular file (a symbolic link, whatever it
    // points to, a FIFO, a device): nothing was read from it.
    bool not_regular = false;
    fsys::TFileId archive_id;  // the archive that was read
};

// Extracts from the ZIP archive `zip_path` the one member whose name equals
// `wanted` without regard to case into `dir` (created by the caller), as
// `dir`/`wanted`. Refuses the archive, leaving nothing in `dir`, when it is
// damaged or not a ZIP archive, holds more than `max_members` members, any
// member name holds a path, a drive or "..", any member is encrypted or
// larger than `max_member_size` (by its header, and by the bytes actually
// unpacked), the wanted member is missing, there twice, or no regular file.
// A symbolic link under `zip_path` is never followed.
[[nodiscard]] TUnzipResult extract_member(const std::string& zip_path, std::string_view wanted,
                                          TPrivateDir& dir, const TUnzipLimits& limits = {});

// The zipped form of the update `upd_name` in directory `dir` (ending in "/",
// or empty for the current one): `zip_name(upd_name)`, else `upd_name` +
// ".zip", each found in any case and only as a regular file. Empty when
// neither is there. A symbolic link under either name does not count.
std::string find_zipped_update(std::string_view dir, std::string_view upd_name);
// The names the zipped forms of `upd_name` may have, in the order they are
// tried.
std::vector<std::string> zipped_update_names(std::string_view upd_name);

}  // namespace quilt
