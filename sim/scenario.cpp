// Scenario parser; see scenario.h.
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

struct Verb {
    const char *name;
    ActionKind kind;
    int min_args;
    int max_args;
};

const Verb kVerbs[] = {
    {"hold", ActionKind::Hold, 2, 3},       {"release", ActionKind::Release, 0, 0},
    {"key", ActionKind::Key, 1, 2},         {"sticks", ActionKind::Sticks, 4, 4},
    {"remote", ActionKind::Remote, 0, 0},   {"cut", ActionKind::Cut, 0, 1},
    {"restore", ActionKind::Restore, 0, 0}, {"battery", ActionKind::Battery, 1, 1},
    {"wind", ActionKind::Wind, 3, 3},       {"gust", ActionKind::Gust, 4, 4},
    {"carry", ActionKind::Carry, 4, 4},     {"accel_error", ActionKind::AccelError, 1, 1},
    {"end", ActionKind::End, 0, 0},
};

const char *const kSensors[] = {"imu", "baro", "flow", "sonar", "radio"};

bool parse_number(const std::string &s, double *v) {
    if (s.empty()) return false;
    char *end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(*v);
}

bool fail(std::string *error, int line, const std::string &what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

}  // namespace

const char *sensor_name(Sensor s) {
    return kSensors[static_cast<int>(s)];
}

bool scenario_parse(const std::string &text, Scenario *out, std::string *error) {
    *out = Scenario{};
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    double last = 0;
    while (std::getline(in, raw)) {
        line++;
        const size_t hash = raw.find('#');
        if (hash != std::string::npos) raw.resize(hash);
        std::istringstream words(raw);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w.size() < 2) return fail(error, line, "expected <time> <action>");

        Action a;
        a.line = line;
        const bool relative = w[0][0] == '+';
        double t;
        if (!parse_number(relative ? w[0].substr(1) : w[0], &t) || t < 0)
            return fail(error, line, "bad time '" + w[0] + "'");
        a.time = relative ? last + t : t;
        if (a.time < last) return fail(error, line, "time goes backwards");
        last = a.time;

        const Verb *verb = nullptr;
        for (const Verb &v : kVerbs)
            if (w[1] == v.name) verb = &v;
        if (!verb) return fail(error, line, "unknown action '" + w[1] + "'");
        a.kind = verb->kind;

        size_t first_num = 2;
        if (a.kind == ActionKind::Remote) {
            if (w.size() != 3 || (w[2] != "on" && w[2] != "off"))
                return fail(error, line, "expected 'remote on' or 'remote off'");
            a.on = w[2] == "on";
            first_num = 3;
        } else if (a.kind == ActionKind::Cut || a.kind == ActionKind::Restore) {
            if (w.size() < 3)
                return fail(error, line, "expected a sensor: imu, baro, flow, sonar or radio");
            const auto *s = std::find_if(std::begin(kSensors), std::end(kSensors),
                                         [&](const char *n) { return w[2] == n; });
            if (s == std::end(kSensors)) return fail(error, line, "unknown sensor '" + w[2] + "'");
            a.sensor = static_cast<Sensor>(s - std::begin(kSensors));
            first_num = 3;
        }
        const int nargs = static_cast<int>(w.size() - first_num);
        if (nargs < verb->min_args || nargs > verb->max_args)
            return fail(error, line,
                        std::string("wrong number of arguments for '") + verb->name + "'");
        for (int k = 0; k < nargs; k++)
            if (!parse_number(w[first_num + k], &a.v[k]))
                return fail(error, line, "bad number '" + w[first_num + k] + "'");
        a.n = nargs;
        if (a.kind == ActionKind::Cut && nargs == 1 && a.v[0] <= 0)
            return fail(error, line, "a cut lasts a positive time");
        if (a.kind == ActionKind::Gust && a.v[3] <= 0)
            return fail(error, line, "a gust lasts a positive time");
        if (a.kind == ActionKind::Key && (a.v[0] < 0 || a.v[0] > 255 || a.v[1] < 0 || a.v[1] > 255))
            return fail(error, line, "key codes are 0..255");
        if (a.kind == ActionKind::Carry && a.v[3] <= 0)
            return fail(error, line, "a carry needs a positive speed");
        if (a.kind == ActionKind::Battery && a.v[0] < 0)
            return fail(error, line, "negative voltage");
        if (a.kind == ActionKind::End) {
            if (out->end_time >= 0) return fail(error, line, "a second 'end'");
            out->end_time = a.time;
        }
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
