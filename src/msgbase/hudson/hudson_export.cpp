// Hudson back end: the export lists. A tosser sends on the messages whose
// header record numbers stand in netmail.bbs (netmail) or echomail.bbs
// (echomail), in the directory of the base. Both lists are changed only
// under the base lock, which other Hudson software holds for the same work;
// the lists themselves are never locked.
#include <algorithm>

#include "msgbase/hudson/hudson.h"
#include "util/generalp.h"

namespace quilt {

using namespace hudson;

namespace {

TIoError first_error(TIoError a, TIoError b) {
    return ok(a) ? b : a;
}

// Writes `bytes` over the start of the open list and sets its size to
// theirs, committed to disk when the base is. Writing in place (rather than
// truncating first) never leaves a list shorter than either its old or its
// new form, whenever the writing stops.
TIoError write_list(share::TShFile& f, const std::vector<std::uint8_t>& bytes) {
    TIoError err =
        bytes.empty() ? TIoError::none : share::write_at(f, bytes.data(), bytes.size(), 0);
    if (ok(err)) err = share::set_size(f, static_cast<std::int64_t>(bytes.size()));
    if (ok(err) && HUDSONFLUSHING) err = share::FLUSHFILE(f);
    return err;
}

}  // namespace

// Adds header record `rec` to the list `name` at its sorted place (unless it
// is there already), or removes it. A missing list is created for an
// addition and left missing for a removal. `undo` receives what is needed
// to put the list back.
TIoError THudsonMsgBase::update_export_list(const char* name, std::uint16_t rec, bool add,
                                            TListUndo& undo) {
    undo = TListUndo{};
    share::TShFile f;
    TIoError err = share::SHASSIGN(f, file_path(name));
    if (!ok(err)) return err;
    f.MODE = share::k_mode_rw_denynone;
    err = share::SHRESET(f, 1);
    bool created = false;
    if (err == TIoError::not_found) {
        if (!add) return TIoError::none;
        err = share::SHREWRITE(f, 1);
        created = ok(err);
    }
    if (!ok(err)) return err;

    const std::int32_t size = share::SHFILESIZE(f);
    std::vector<std::uint8_t> old(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::size_t got = 0;
    err = size < 0 ? TIoError::invalid : share::read_at(f, old.data(), old.size(), 0, got);
    if (ok(err) && got != old.size()) err = TIoError::io;  // changed under the base lock
    if (!ok(err)) {
        (void)share::SHCLOSE(f);  // nothing was written
        return err;
    }

    std::vector<std::uint16_t> entries = decode_export_list(old.data(), old.size());
    const bool listed = std::find(entries.begin(), entries.end(), rec) != entries.end();
    if (add == listed) return share::SHCLOSE(f);
    if (add)
        entries.insert(std::lower_bound(entries.begin(), entries.end(), rec), rec);
    else
        entries.erase(std::remove(entries.begin(), entries.end(), rec), entries.end());

    undo.path = f.name;
    undo.bytes = std::move(old);
    undo.changed = true;
    undo.created = created;
    err = write_list(f, encode_export_list(entries));
    return first_error(err, share::SHCLOSE(f));
}

// Puts a list back as it was before update_export_list changed it; one it
// created is deleted again.
TIoError THudsonMsgBase::undo_export_list(const TListUndo& undo) {
    if (undo.created) return DELFILE(undo.path) ? TIoError::none : TIoError::io;
    share::TShFile f;
    TIoError err = share::SHASSIGN(f, undo.path);
    if (!ok(err)) return err;
    f.MODE = share::k_mode_rw_denynone;
    err = share::SHRESET(f, 1);
    if (!ok(err)) return err;
    err = write_list(f, undo.bytes);
    return first_error(err, share::SHCLOSE(f));
}

// Drops the entries of list `name` that name header record `first` or a
// later one: records cut away with an interrupted addition. A missing list
// stays missing.
TIoError THudsonMsgBase::drop_export_entries(const char* name, std::int64_t first) {
    share::TShFile f;
    TIoError err = share::SHASSIGN(f, file_path(name));
    if (!ok(err)) return err;
    f.MODE = share::k_mode_rw_denynone;
    err = share::SHRESET(f, 1);
    if (err == TIoError::not_found) return TIoError::none;
    if (!ok(err)) return err;
    const std::int32_t size = share::SHFILESIZE(f);
    std::vector<std::uint8_t> old(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::size_t got = 0;
    err = size < 0 ? TIoError::invalid : share::read_at(f, old.data(), old.size(), 0, got);
    if (ok(err) && got != old.size()) err = TIoError::io;
    if (!ok(err)) {
        (void)share::SHCLOSE(f);  // nothing was written
        return err;
    }
    std::vector<std::uint16_t> entries = decode_export_list(old.data(), old.size());
    std::erase_if(entries, [first](std::uint16_t rec) { return rec >= first; });
    const std::vector<std::uint8_t> bytes = encode_export_list(entries);
    if (bytes == old) return share::SHCLOSE(f);
    err = write_list(f, bytes);
    return first_error(err, share::SHCLOSE(f));
}

}  // namespace quilt
