#pragma once
// Case and blank handling of code page 437 texts: only the ASCII letters change case, and a
// blank is the byte 0x20 alone. The DOS services use the same rule for host names (UTF-8), whose
// other bytes stay as they are.

#include <algorithm>
#include <string>
#include <string_view>

namespace pc {

constexpr char upper_case(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string upper_case(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = upper_case(c);
    }
    return upper;
}

inline std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// The same text but for the case of its ASCII letters.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper_case(x) == upper_case(y);
           });
}

}  // namespace pc
