#include "util/textfile.h"

#include <sys/stat.h>

namespace quilt {

namespace {
constexpr int kEof = 0x1A;
}

TTextReader::~TTextReader() { close(); }

bool TTextReader::open(std::string_view path) {
    close();
    std::string p(path);
    f_ = std::fopen(p.c_str(), "rb");
    if (f_ == nullptr) return false;
    struct stat st{};
    if (fstat(fileno(f_), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f_);
        f_ = nullptr;
        return false;
    }
    at_start_ = true;
    ended_ = false;
    failed_ = false;
    return true;
}

int TTextReader::get() {
    int c = std::getc(f_);
    if (c == EOF && std::ferror(f_)) failed_ = true;
    return c;
}

bool TTextReader::next(std::string& line) {
    line.clear();
    if (f_ == nullptr || ended_) return false;
    int c = get();
    if (c == EOF) {
        ended_ = true;
        return false;
    }
    if (c == kEof) {
        ended_ = true;
        if (at_start_) {
            at_start_ = false;
            line.push_back(static_cast<char>(kEof));
            return true;
        }
        return false;
    }
    at_start_ = false;
    while (true) {
        if (c == EOF) {
            ended_ = true;
            return true;
        }
        if (c == kEof) {
            ended_ = true;
            return true;
        }
        if (c == '\r') {
            int d = get();
            if (d != '\n' && d != EOF) std::ungetc(d, f_);
            return true;
        }
        if (c == '\n') return true;
        if (line.size() < MAXLINE) line.push_back(static_cast<char>(c));
        c = get();
    }
}

bool TTextReader::close() {
    if (f_ == nullptr) return true;
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
}

}  // namespace quilt
