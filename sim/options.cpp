// dronesim's command line; see options.h.
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Only prints, to stderr, and leaves the exit to the caller. The defaults quoted in the text are
// plain literals, so they have to be changed together with the initialisers in Options.
void usage() {
    std::fprintf(
        stderr,
        "usage: dronesim [options] [-- pilot arguments]\n"
        "  the board root is the directory in DRONE_ROOT\n"
        "  --scenario FILE     replay the timed actions of FILE; ends at its 'end'\n"
        "  --duration SECONDS  end by itself after this much simulated time\n"
        "  --trace FILE        record the run to a CSV file\n"
        "  --trace-rate HZ     trace lines per simulated second (default 100)\n"
        "  --status SECONDS    interval of the status line (default 1, 0: none)\n"
        "  --speed N           simulated seconds per wall second (default 1; 0: as fast as "
        "pilot\n"
        "                      in lockstep goes)\n"
        "  --seed N            seed of the sensor noise (default 12345)\n"
        "  --paused            hold at t=0 until 'go' is written to the control file\n"
        "  --free-clock        pilot runs on its own clock (no lockstep), the world in real "
        "time\n"
        "  --ambient DEGC      air temperature around the vehicle (default 27)\n"
        "  --uncalibrated      start with no accelerometer calibration\n"
        "  --uwb X,Y           a UWB receiver on ttyS0 reporting X,Y metres at 50 Hz\n"
        "  --no-pilot          serve the devices only\n"
        "  --pilot PATH        the pilot program (default: next to dronesim)\n"
        "  --skyrelay PATH     also start this Skyrelay (default: next to dronesim, when built)\n"
        "  --no-skyrelay       do not start Skyrelay\n");
}

namespace {

// The whole string has to be one finite number: "1.5" passes, while "", "1.5s", "inf" and "nan"
// fail. *v is overwritten even when the result is false.
bool parse_double(const char *s, double *v) {
    char *end = nullptr;
    *v = std::strtod(s, &end);
    return end && end != s && *end == '\0' && std::isfinite(*v);
}

}  // namespace

// Writes into *o while it walks the arguments, so a false return leaves the options before the bad
// one applied. Options that are not given keep their initial values, and a repeated option
// overrides its earlier value.
bool parse_options(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It stands behind the name test in each condition and thus runs only on a match. With no
        // argument left it returns false, and the chain falls through to the last else.
        auto value = [&](const char **out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        double d = 0;
        // What follows goes to pilot word for word, even names that dronesim knows itself.
        if (a == "--") {
            for (int k = i + 1; k < argc; k++) o->pilot_args.push_back(argv[k]);
            break;
        } else if (a == "--scenario" && value(&v)) {
            o->scenario = v;
        } else if (a == "--duration" && value(&v)) {
            // Zero is refused as well, so the initial -1 stays distinct from a duration that was
            // asked for.
            if (!parse_double(v, &o->duration) || o->duration <= 0) return false;
        } else if (a == "--trace" && value(&v)) {
            o->trace = v;
        } else if (a == "--trace-rate" && value(&v)) {
            if (!parse_double(v, &o->trace_rate) || o->trace_rate <= 0 || o->trace_rate > 1000)
                return false;
        } else if (a == "--status" && value(&v)) {
            if (!parse_double(v, &o->status_interval) || o->status_interval < 0) return false;
        } else if (a == "--speed" && value(&v)) {
            if (!parse_double(v, &o->speed) || o->speed < 0) return false;
        } else if (a == "--seed" && value(&v)) {
            // A double holds each 32-bit integer exactly, so the range and floor tests make the
            // cast below exact. 4294967295 and "1e3" pass; 4294967296, -1 and 1.5 do not.
            if (!parse_double(v, &d) || d < 0 || d > 4294967295.0 || d != std::floor(d))
                return false;
            o->seed = static_cast<uint32_t>(d);
        } else if (a == "--ambient" && value(&v)) {
            if (!parse_double(v, &o->ambient) || o->ambient < -60 || o->ambient > 80) return false;
        } else if (a == "--paused") {
            o->paused = true;
        } else if (a == "--free-clock") {
            o->free_clock = true;
        } else if (a == "--uwb" && value(&v)) {
            char *end = nullptr;
            // parse_double insists on the end of the string, so the pair is split by hand. For
            // "1.5,-2" the first strtod stops at the comma and the second starts at "-2"; "1.5"
            // alone fails because no comma follows.
            o->uwb_x = std::strtod(v, &end);
            if (end == v || *end != ',') return false;
            const char *ys = end + 1;
            o->uwb_y = std::strtod(ys, &end);
            if (end == ys || *end || !std::isfinite(o->uwb_x) || !std::isfinite(o->uwb_y))
                return false;
            // Set last, once both coordinates have proved finite.
            o->uwb = true;
        } else if (a == "--uncalibrated") {
            o->calibrated = false;
        } else if (a == "--no-pilot") {
            o->start_pilot = false;
        } else if (a == "--pilot" && value(&v)) {
            o->pilot = v;
        } else if (a == "--skyrelay" && value(&v)) {
            // Together with --no-skyrelay this makes three states: 1 asked for, 0 refused, and -1
            // when neither option was given. The later of the two wins.
            o->skyrelay = 1;
            o->skyrelay_path = v;
        } else if (a == "--no-skyrelay") {
            o->skyrelay = 0;
        } else {
            // Reached by unknown names and also by a known option whose value is absent.
            return false;
        }
    }
    return true;
}

}  // namespace sim
