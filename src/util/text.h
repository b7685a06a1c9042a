#pragma once
// Text<N>: a text of at most N bytes. Assigning a longer text keeps its first N
// bytes without notice; every "text of at most N characters" of the system's
// records is one of these, so the cutting rule lives here and nowhere else.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace quilt {

template <std::size_t N>
class Text {
public:
    static_assert(N > 0 && N <= 255, "texts hold at most 255 characters");
    static constexpr std::size_t capacity = N;

    Text() = default;
    Text(std::string_view s) { assign(s); }
    Text(const char* s) { assign(std::string_view(s)); }
    Text(const std::string& s) { assign(std::string_view(s)); }
    template <std::size_t M>
    Text(const Text<M>& other) { assign(other.view()); }

    Text& operator=(std::string_view s) { assign(s); return *this; }
    Text& operator=(const char* s) { assign(std::string_view(s)); return *this; }
    Text& operator=(const std::string& s) { assign(std::string_view(s)); return *this; }
    template <std::size_t M>
    Text& operator=(const Text<M>& other) { assign(other.view()); return *this; }

    void assign(std::string_view s) { s_.assign(s.substr(0, N)); }

    const std::string& str() const { return s_; }
    std::string_view view() const { return s_; }
    operator std::string_view() const { return s_; }
    const char* c_str() const { return s_.c_str(); }
    std::size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    char operator[](std::size_t i) const { return s_[i]; }

    friend bool operator==(const Text& a, const Text& b) { return a.s_ == b.s_; }
    friend bool operator==(const Text& a, std::string_view b) { return a.s_ == b; }
    friend bool operator==(const Text& a, const char* b) { return a.s_ == b; }
    friend bool operator==(const Text& a, const std::string& b) { return a.s_ == b; }
    friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.s_; }

private:
    std::string s_;
};

}  // namespace quilt
