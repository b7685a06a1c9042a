// ZIP archives through libarchive: one file written under its own name, and
// one member read out of an archive that is trusted in nothing.
#include "app/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

// The same 65536-byte size is used for libarchive's read block and for both copy buffers.
constexpr std::size_t k_block = std::size_t{64} * 1024;
constexpr mode_t k_member_mode = 0644;

// These deleters pair each libarchive object with its own free call, so every early return
// releases it.
struct TArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct TArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct TEntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using TWriter = std::unique_ptr<archive, TArchiveWriteFree>;
using TReader = std::unique_ptr<archive, TArchiveReadFree>;
using TEntry = std::unique_ptr<archive_entry, TEntryFree>;

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// archive_error_string can return null when the library has recorded no text.
std::string library_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// Both sides go through UPSTR, so "hub100.upd" matches "HUB100.UPD".
bool same_nocase(std::string_view a, std::string_view b) {
    return UPSTR(a) == UPSTR(b);
}

// A member name that names a file in the directory it is unpacked into and
// nothing else: no directory part, no drive, no "..".
bool plain_member_name(std::string_view name) {
    // ".." is refused anywhere in the name, so "a..b" fails as well as "../x"; "sub/x", "a\b" and
    // "C:x" fail on their separators.
    return !name.empty() && name != "." && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// 2097152 gives "2 MB", while 1572864, which is not a whole number of MB, gives "1572864 bytes".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mb = std::uint64_t{1024} * 1024;
    if (bytes >= mb && bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
    return std::to_string(bytes) + " bytes";
}

// Reads the archive's members; the wanted one is unpacked into `target`.
class TMemberReader {
public:
    TMemberReader(const TUnzipLimits& limits, std::string_view wanted, std::string target)
        : limits_(limits), wanted_(wanted), target_(std::move(target)) {}

    // Empty when the wanted member was unpacked, else the reason.
    std::string read(int fd);
    bool created() const { return created_; }

private:
    std::string check_member(archive_entry* entry, const std::string& name) const;
    std::string unpack(archive* a, const std::string& name);

    // A reference and a view: the limits and the wanted name must outlive the reader.
    const TUnzipLimits& limits_;
    std::string_view wanted_;
    std::string target_;
    // Set once unpack has made the target, so that extract_member knows to remove it after a
    // failure.
    bool created_ = false;
};

std::string TMemberReader::read(int fd) {
    TReader a(archive_read_new());
    if (!a) return "out of memory";
    // Only the central directory's view of the archive is trusted, the one
    // every ZIP tool shows.
    if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
        archive_read_open_fd(a.get(), fd, k_block) != ARCHIVE_OK) {
        return "damaged archive: " + library_error(a.get());
    }
    // ARCHIVE_WARN counts as a readable header; the loop ends on EOF or on any other result, and
    // that result is checked after the loop.
    unsigned members = 0;
    bool found = false;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        // Every member counts toward the limit, not only the wanted one.
        if (++members > limits_.max_members) {
            return "more than " + std::to_string(limits_.max_members) + " members";
        }
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) return "a member name cannot be read";
        const std::string name(raw);
        // Every member is checked, so one bad member anywhere refuses the whole archive, even one
        // that comes after the wanted member.
        if (std::string why = check_member(entry, name); !why.empty()) return why;
        if (!same_nocase(name, wanted_)) {
            if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
                return "damaged archive: " + library_error(a.get());
            }
            continue;
        }
        // A second match that differs only in case is also refused; by this point the first has
        // already been unpacked, so created_ makes sure it is removed.
        if (found) return "two members named " + quoted(wanted_);
        found = true;
        if (archive_entry_filetype(entry) != AE_IFREG) {
            return "member " + quoted(name) + " is no regular file";
        }
        if (std::string why = unpack(a.get(), name); !why.empty()) return why;
    }
    // r now holds whatever ended the loop; anything but ARCHIVE_EOF is an error.
    if (r != ARCHIVE_EOF) return "damaged archive: " + library_error(a.get());
    if (!found) return "no member named " + quoted(wanted_);
    return {};
}

std::string TMemberReader::check_member(archive_entry* entry, const std::string& name) const {
    if (!plain_member_name(name)) return "member name " + quoted(name) + " holds a path";
    if (archive_entry_is_encrypted(entry) != 0) return "member " + quoted(name) + " is encrypted";
    // The size is checked only when the header sets it and it is not negative; otherwise the limit
    // is enforced by the byte count in unpack.
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits_.max_member_size) {
        return "member " + quoted(name) + " is larger than " + size_text(limits_.max_member_size);
    }
    return {};
}

// Copies the member's data into the target file, counting the bytes as they
// come: a header may lie about the size.
std::string TMemberReader::unpack(archive* a, const std::string& name) {
    TIoError err = TIoError::none;
    // O_EXCL together with O_NOFOLLOW fails on any existing entry of that name, a link included;
    // the new file is readable only by its owner.
    TFd out = open_fd(target_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, err);
    if (!out) return "cannot create " + quoted(target_) + ": " + io_error_text(err);
    // Set right after the create, so every later failure leaves a file for the caller to remove.
    created_ = true;
    std::vector<char> buf(k_block);
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return "damaged archive: " + library_error(a);
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The check comes before the write, so the bytes on disk never exceed max_member_size.
        if (total > limits_.max_member_size) {
            return "member " + quoted(name) + " unpacks to more than " +
                   size_text(limits_.max_member_size);
        }
        err = write_all(out.get(), buf.data(), static_cast<std::size_t>(n));
        if (!ok(err)) return "cannot write " + quoted(target_) + ": " + io_error_text(err);
    }
    // The data is synced and then closed, and an error from either is reported as a failed write.
    err = sync_fd(out.get());
    if (ok(err)) err = out.close();
    if (!ok(err)) return "cannot write " + quoted(target_) + ": " + io_error_text(err);
    return {};
}

}  // namespace

// For an extension such as ".UPD", ext[1] is replaced: "HUB100.UPD" becomes "HUB100.ZPD". An
// extension that already begins with Z or z gets ".zip" appended, no extension gives path +
// ".zip", and a bare trailing dot gives name + ".zip".
std::string zip_name(std::string_view path) {
    const fsys::PathParts parts = fsys::split_path(path);
    if (parts.ext.empty()) return std::string(path) + ".zip";
    if (parts.ext == ".") return parts.dir + parts.name + ".zip";
    if (parts.ext[1] == 'Z' || parts.ext[1] == 'z') return std::string(path) + ".zip";
    return parts.dir + parts.name + ".Z" + parts.ext.substr(2);
}

TZipResult write_zip(const std::string& file_path, const std::string& zip_path) {
    TZipResult result;
    // Each call returns a copy of result carrying the reason, with ok still false.
    auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    TIoError err = TIoError::none;
    TFd in = open_fd(file_path, O_RDONLY, 0, err);
    if (!in) return fail("cannot read " + quoted(file_path) + ": " + io_error_text(err));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return fail("cannot read " + quoted(file_path) + ": " + io_error_text(last_io_error()));
    }
    if (!S_ISREG(st.st_mode)) return fail(quoted(file_path) + " is no regular file");

    fsys::TAtomicFile out(zip_path);
    if (!out.open()) return fail("cannot create " + quoted(zip_path));
    TWriter a(archive_write_new());
    TEntry entry(archive_entry_new());
    if (!a || !entry) return fail("out of memory");
    // No padding after the archive's end: the file is exactly the archive.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_FILE(a.get(), out.file()) != ARCHIVE_OK) {
        return fail("cannot write " + quoted(zip_path) + ": " + library_error(a.get()));
    }
    const fsys::PathParts parts = fsys::split_path(file_path);
    // The member is named by the file's name and extension only, without its directory.
    archive_entry_set_pathname(entry.get(), (parts.name + parts.ext).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), k_member_mode);
    // The size in the header comes from fstat, which is why the byte count is compared with it
    // after the copy.
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return fail("cannot write " + quoted(zip_path) + ": " + library_error(a.get()));
    }
    std::vector<char> buf(k_block);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        err = read_full(in.get(), buf.data(), buf.size(), got);
        if (!ok(err)) return fail("cannot read " + quoted(file_path) + ": " + io_error_text(err));
        if (got == 0) break;
        if (archive_write_data(a.get(), buf.data(), got) != static_cast<la_ssize_t>(got)) {
            return fail("cannot write " + quoted(zip_path) + ": " + library_error(a.get()));
        }
        total += got;
        // A chunk shorter than the buffer ends the loop without one more read.
        if (got < buf.size()) break;
    }
    // Any difference from the size written into the header, whether the file grew or shrank, fails
    // the run before the archive is closed.
    if (total != static_cast<std::uint64_t>(st.st_size)) {
        return fail(quoted(file_path) + " changed while it was archived");
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        return fail("cannot write " + quoted(zip_path) + ": " + library_error(a.get()));
    }
    // commit is the last step, reached only after every write and the close have succeeded.
    if (!out.commit()) return fail("cannot write " + quoted(zip_path));
    result.ok = true;
    return result;
}

TIoError TPrivateDir::create(std::string_view parent) {
    // Any directory this object held before is removed first, so one object holds at most one
    // directory.
    remove();
    std::string base(parent);
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/quilt-XXXXXX";
    // mkdtemp needs a writable, NUL-terminated buffer that it fills in place.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return last_io_error();
    path_ = buf.data();
    return TIoError::none;
}

// Only the path is recorded, for remove(); no file is created here.
std::string TPrivateDir::file(std::string_view name) {
    std::string path = path_ + "/" + std::string(name);
    files_.push_back(path);
    return path;
}

void TPrivateDir::remove() {
    if (path_.empty()) return;
    // Only recorded files are unlinked; the results of unlink and rmdir are ignored, and the path
    // is cleared either way.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
    files_.clear();
    path_.clear();
}

TUnzipResult extract_member(const std::string& zip_path, std::string_view wanted, TPrivateDir& dir,
                            const TUnzipLimits& limits) {
    TUnzipResult result;
    // The wanted name passes the same check as every member, so the target path stays inside dir.
    if (!plain_member_name(wanted)) {
        result.reason = "no plain file name: " + quoted(wanted);
        return result;
    }
    if (!dir.valid()) {
        result.reason = "no private directory to unpack into";
        return result;
    }
    TIoError err = TIoError::none;
    // Non-blocking, so that a FIFO in the inbound cannot hold the run; a
    // symbolic link is not followed, whatever it points to.
    TFd fd = open_fd(zip_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, err);
    if (!fd) {
        struct stat lst {};
        // O_NOFOLLOW makes open fail on a link, so lstat tells that case apart and reports it as
        // not regular instead of unreadable.
        if (::lstat(zip_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            result.not_regular = true;
            result.reason = quoted(zip_path) + " is no regular file";
        } else {
            result.reason = "cannot read " + quoted(zip_path) + ": " + io_error_text(err);
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.reason = "cannot read " + quoted(zip_path) + ": " + io_error_text(last_io_error());
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.not_regular = true;
        result.reason = quoted(zip_path) + " is no regular file";
        return result;
    }
    // The id is taken from the open descriptor, so it describes the file actually read, whatever
    // the path names later.
    result.archive_id = fsys::file_id(fd.get());
    const std::string target = dir.file(wanted);
    TMemberReader reader(limits, wanted, target);
    result.reason = reader.read(fd.get());
    if (!result.reason.empty()) {
        // Only a file this reader created is removed, so an existing file that made O_EXCL fail is
        // left alone.
        if (reader.created()) ::unlink(target.c_str());
        return result;
    }
    result.ok = true;
    result.path = target;
    return result;
}

// Candidates are zip_name's form first, then the name with ".zip" appended, e.g. "HUB100.ZPD" and
// "HUB100.UPD.zip"; any candidate equal to the update's own name, ignoring case, is dropped.
std::vector<std::string> zipped_update_names(std::string_view upd_name) {
    std::vector<std::string> names;
    for (std::string candidate : {zip_name(upd_name), std::string(upd_name) + ".zip"}) {
        if (!same_nocase(candidate, upd_name)) names.push_back(std::move(candidate));
    }
    return names;
}

std::string find_zipped_update(std::string_view dir, std::string_view upd_name) {
    for (const std::string& candidate : zipped_update_names(upd_name)) {
        // dir is joined to the candidate as is, so it must already end in a separator; the first
        // candidate that exists as a plain file wins.
        std::string found = fsys::find_nocase(std::string(dir) + candidate);
        if (!found.empty() && fsys::is_plain_file(found)) return found;
    }
    return {};
}

}  // namespace quilt
