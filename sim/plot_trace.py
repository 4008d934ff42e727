#!/usr/bin/python3
"""Turns a simulator trace (CSV) into a PNG: altitude, attitude and motors over time.

    plot_trace.py trace.csv [out.png]

Attitude shows the simulator's truth and, where the trace has them, pilot's
own estimate (its DEBUG attitude lines or the remote telemetry).
"""
import csv
import math
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def column(rows, name):
    out = []
    for r in rows:
        v = r.get(name, "")
        try:
            out.append(float(v) if v != "" else math.nan)
        except ValueError:
            out.append(math.nan)
    return out


def plot(trace, png):
    with open(trace, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise SystemExit("%s: no samples" % trace)
    t = column(rows, "t")
    fig, (ax_alt, ax_att, ax_mot) = plt.subplots(3, 1, sharex=True, figsize=(10, 9))

    ax_alt.plot(t, column(rows, "alt"), label="altitude (true)")
    sonar = column(rows, "sonar")
    if any(not math.isnan(v) and v > 0 for v in sonar):
        ax_alt.plot(t, sonar, label="sonar range", alpha=0.6)
    ax_alt.set_ylabel("m")
    ax_alt.legend(loc="upper right")
    ax_alt.grid(True)

    for name, colour in (("roll", "tab:blue"), ("pitch", "tab:orange")):
        ax_att.plot(t, column(rows, name), color=colour, label="%s (true)" % name)
        for src, style in (("est_", "--"), ("tel_", ":")):
            est = column(rows, src + name)
            if any(not math.isnan(v) for v in est):
                label = "%s (pilot, %s)" % (name, "debug" if src == "est_" else "telemetry")
                ax_att.plot(t, est, color=colour, linestyle=style, label=label)
    ax_att.set_ylabel("degrees")
    ax_att.legend(loc="upper right")
    ax_att.grid(True)

    for k in range(4):
        ax_mot.plot(t, column(rows, "mot%d" % k), label="motor %d" % k)
    ax_mot.plot(t, column(rows, "heater"), label="heater duty", color="grey", alpha=0.6)
    ax_mot.set_ylabel("output")
    ax_mot.set_xlabel("simulated time (s)")
    ax_mot.set_ylim(-0.05, 1.05)
    ax_mot.legend(loc="upper right")
    ax_mot.grid(True)

    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


def main(argv):
    if len(argv) < 2 or len(argv) > 3:
        sys.stderr.write(__doc__)
        return 2
    png = argv[2] if len(argv) == 3 else argv[1].rsplit(".", 1)[0] + ".png"
    plot(argv[1], png)
    print(png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
