// The console's lines as the unit tests see them: collected through the
// console's log sink (install `capture` with console_set_log_sink).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pilottest {

inline std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
}

inline void capture(uint8_t, const char *line) {
    lines().push_back(line);
}

// How many collected lines contain `text`.
inline int count_lines(const std::string &text) {
    int n = 0;
    for (const std::string &l : lines())
        if (l.find(text) != std::string::npos) n++;
    return n;
}

}  // namespace pilottest
