// Scenario parser; see scenario.h.
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Turns scenario text into a list of timed actions and stops at the first bad line. Each line is
// split into words, its time is read, its verb is looked up in a table, and what follows fills one
// action. The order matters: the word step settles where the numbers begin, the count is checked
// before the values are read, and the range checks come last, on numbers known to be finite. The
// previous action's time passes from line to line, so relative times and the order check work.
// Helpers report failure by returning false with a message that names the line.
struct Verb {
    const char *name;
    ActionKind kind;
    int min_args;
    int max_args;
};

// The two counts cover numbers only. A word such as a sensor name or "on" is taken beforehand, so
// "remote" has 0 and 0 although it needs a word.
const Verb kVerbs[] = {
    {"hold", ActionKind::Hold, 2, 3},         {"release", ActionKind::Release, 0, 0},
    {"key", ActionKind::Key, 1, 2},           {"sticks", ActionKind::Sticks, 4, 4},
    {"remote", ActionKind::Remote, 0, 0},     {"cut", ActionKind::Cut, 0, 1},
    {"restore", ActionKind::Restore, 0, 0},   {"battery", ActionKind::Battery, 1, 1},
    {"wind", ActionKind::Wind, 3, 3},         {"gust", ActionKind::Gust, 4, 4},
    {"carry", ActionKind::Carry, 4, 4},       {"accel_error", ActionKind::AccelError, 1, 1},
    {"end", ActionKind::End, 0, 0},           {"command", ActionKind::Command, 1, 11},
    {"channels", ActionKind::Channels, 4, 4}, {"range", ActionKind::Range, 0, 0},
    {"radio", ActionKind::Radio, 0, 0},       {"bump", ActionKind::Bump, 4, 4},
    {"ambient", ActionKind::Ambient, 1, 1},
};

// Must stay in the order of the Sensor enum: parsing turns an index here into a Sensor, and
// sensor_name() does the reverse.
const char *const kSensors[] = {"imu", "baro", "flow", "sonar", "radio"};

// Accepts a word only if strtod uses all of it, so "3x" fails. An empty string is refused first
// because strtod would stop at its end and pass it as 0.
bool parse_number(const std::string &s, double *v) {
    if (s.empty()) return false;
    char *end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    // The finite test turns away "nan", "inf" and overflowing numbers such as 1e999, which strtod
    // itself accepts.
    return end && *end == '\0' && std::isfinite(*v);
}

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string *error, int line, const std::string &what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string &s, Action *a) {
    // Two digits make one byte, so the 32-byte array sets the limit of 64 digits; an odd count
    // would leave half a byte.
    if (s.size() < 2 || s.size() > 2 * sizeof a->bytes || s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The high digit comes first: "A5" gives 10 * 16 + 5 = 165.
        a->bytes[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    a->nbytes = static_cast<int>(s.size() / 2);
    return true;
}

}  // namespace

const char *sensor_name(Sensor s) {
    return kSensors[static_cast<int>(s)];
}

namespace {

// The words of one line with its comment removed.
std::vector<std::string> split_words(std::string raw) {
    // A '#' starts a comment even inside a word, and a line holding only a comment yields no
    // words.
    const size_t hash = raw.find('#');
    if (hash != std::string::npos) raw.resize(hash);
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    return w;
}

// The action's time, absolute or "+" after the previous action's.
bool parse_time(const std::vector<std::string> &w, int line, double *last, Action *a,
                std::string *error) {
    const bool relative = w[0][0] == '+';
    double t;
    // A lone "+" leaves an empty string and fails here, as does a negative step such as "+-1".
    if (!parse_number(relative ? w[0].substr(1) : w[0], &t) || t < 0)
        return fail(error, line, "bad time '" + w[0] + "'");
    // With the previous action at 2.5, "+1.5" gives 4.0 while "1.5" stays 1.5 and is refused
    // below.
    a->time = relative ? *last + t : t;
    // Equal times pass, so several actions can share one moment and keep their file order.
    if (a->time < *last) return fail(error, line, "time goes backwards");
    *last = a->time;
    return true;
}

// Returns null for an unknown name, which the caller must check before using the entry.
const Verb *find_verb(const std::string &name) {
    const Verb *verb = nullptr;
    for (const Verb &v : kVerbs)
        if (name == v.name) verb = &v;
    return verb;
}

// The word that some verbs take before their numbers; sets *first_num to
// the index of the first number.
bool parse_word_argument(const std::vector<std::string> &w, int line, Action *a, size_t *first_num,
                         std::string *error) {
    *first_num = 2;
    if (a->kind == ActionKind::Remote) {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off"))
            return fail(error, line, "expected 'remote on' or 'remote off'");
        a->on = w[2] == "on";
        *first_num = 3;
    } else if (a->kind == ActionKind::Cut || a->kind == ActionKind::Restore) {
        if (w.size() < 3)
            return fail(error, line, "expected a sensor: imu, baro, flow, sonar or radio");
        const auto *s = std::find_if(std::begin(kSensors), std::end(kSensors),
                                     [&](const char *n) { return w[2] == n; });
        if (s == std::end(kSensors)) return fail(error, line, "unknown sensor '" + w[2] + "'");
        // The position in the table is the enum value: "flow" is at index 2, which is
        // Sensor::Flow.
        a->sensor = static_cast<Sensor>(s - std::begin(kSensors));
        *first_num = 3;
    } else if (a->kind == ActionKind::Range) {
        if (w.size() != 3 || (w[2] != "sonar" && w[2] != "laser" && w[2] != "off"))
            return fail(error, line, "expected 'range sonar', 'range laser' or 'range off'");
        a->range = w[2] == "sonar" ? RangeMode::Sonar
                                   : (w[2] == "laser" ? RangeMode::Laser : RangeMode::Off);
        *first_num = 3;
    } else if (a->kind == ActionKind::Radio) {
        if (w.size() != 3 || !parse_hex(w[2], a))
            return fail(error, line, "expected 'radio' and 2 to 64 hex digits");
        *first_num = 3;
    }
    return true;
}

// The numbers after the verb (and its word): their count and values.
bool parse_numbers(const std::vector<std::string> &w, int line, const Verb &verb, size_t first_num,
                   Action *a, std::string *error) {
    // Cannot go negative: the line has at least two words, and verbs that move first_num to 3 have
    // already proved a third. "5 cut imu 2" gives 4 - 3 = 1.
    const int nargs = static_cast<int>(w.size() - first_num);
    if (nargs < verb.min_args || nargs > verb.max_args)
        return fail(error, line, std::string("wrong number of arguments for '") + verb.name + "'");
    for (int k = 0; k < nargs; k++) {
        double spare = 0;  // numbers beyond v[] (command bytes) are read again below
        // Only four values fit in v[], but later words must still be valid numbers.
        if (!parse_number(w[first_num + k], k < 4 ? &a->v[k] : &spare))
            return fail(error, line, "bad number '" + w[first_num + k] + "'");
    }
    a->n = nargs;
    return true;
}

// The ranges each verb's numbers must keep to; a command's bytes are
// collected here.
bool check_values(const std::vector<std::string> &w, int line, size_t first_num, Action *a,
                  std::string *error) {
    const int nargs = a->n;
    // Without a duration v[0] keeps its default 0, so the count is tested first to let an
    // open-ended cut through.
    if (a->kind == ActionKind::Cut && nargs == 1 && a->v[0] <= 0)
        return fail(error, line, "a cut lasts a positive time");
    if (a->kind == ActionKind::Gust && a->v[3] <= 0)
        return fail(error, line, "a gust lasts a positive time");
    if (a->kind == ActionKind::Bump && !(a->v[3] > 0))
        return fail(error, line, "a bump lasts a positive time");
    // An omitted subcode is still 0 from the Action default and passes.
    if (a->kind == ActionKind::Key &&
        (a->v[0] < 0 || a->v[0] > 255 || a->v[1] < 0 || a->v[1] > 255))
        return fail(error, line, "key codes are 0..255");
    if (a->kind == ActionKind::Carry && a->v[3] <= 0)
        return fail(error, line, "a carry needs a positive speed");
    if (a->kind == ActionKind::Command) {
        // The code and its argument bytes; more than four do not fit v[].
        for (int k = 0; k < nargs; k++) {
            double b = 0;
            // The result can be ignored because parse_numbers() has already accepted these same
            // words.
            parse_number(w[first_num + k], &b);
            if (b < 0 || b > 255 || b != std::floor(b))
                return fail(error, line, "command bytes are whole numbers 0..255");
            // The code itself stays in v[0] and only its arguments are stored: "command 7 1 2"
            // gives bytes 1, 2 and nbytes 2, while n is 3.
            if (k > 0) a->bytes[a->nbytes++] = static_cast<uint8_t>(b);
        }
    }
    if (a->kind == ActionKind::Channels)
        for (int k = 0; k < 4; k++)
            if (a->v[k] < 0 || a->v[k] > 65535 || a->v[k] != std::floor(a->v[k]))
                return fail(error, line, "channels are whole numbers 0..65535");
    if (a->kind == ActionKind::Battery && a->v[0] < 0) return fail(error, line, "negative voltage");
    return true;
}

}  // namespace

// The result is reset first, so nothing from an earlier parse survives. After a failure it still
// holds the actions read before the bad line.
bool scenario_parse(const std::string &text, Scenario *out, std::string *error) {
    *out = Scenario{};
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    double last = 0;
    while (std::getline(in, raw)) {
        line++;
        const std::vector<std::string> w = split_words(raw);
        // Blank lines are skipped after being counted, so messages match the file's own numbering.
        if (w.empty()) continue;
        if (w.size() < 2) return fail(error, line, "expected <time> <action>");

        Action a;
        a.line = line;
        if (!parse_time(w, line, &last, &a, error)) return false;
        const Verb *verb = find_verb(w[1]);
        if (!verb) return fail(error, line, "unknown action '" + w[1] + "'");
        a.kind = verb->kind;
        size_t first_num = 2;
        if (!parse_word_argument(w, line, &a, &first_num, error) ||
            !parse_numbers(w, line, *verb, first_num, &a, error) ||
            !check_values(w, line, first_num, &a, error))
            return false;
        if (a.kind == ActionKind::End) {
            // Times are never negative, so -1 safely means no "end" yet, and an "end" at 0 still
            // counts.
            if (out->end_time >= 0) return fail(error, line, "a second 'end'");
            out->end_time = a.time;
        }
        // "end" is stored as an action too, and later lines are still parsed.
        out->actions.push_back(a);
    }
    return true;
}

bool scenario_load(const char *path, Scenario *out, std::string *error) {
    std::ifstream f(path);
    if (!f) {
        *error = std::string("cannot read ") + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return scenario_parse(ss.str(), out, error);
}

}  // namespace sim
