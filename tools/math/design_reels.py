#!/usr/bin/env python3
"""Builds a KZ4 reel-set file for a target RTP (config/kz4/rtp_90.json and its siblings) with the
help of kz4-math.

The layout (strip contents, stop weights, multiplier shapes) is written out below and is the same
for every target; the game's figures all come from `kz4-math --json`, which scores the file with
the server's own code. The script holds no game rule: it only arranges the strips and solves the
multiplier tables so that every free-game choice returns the target.

Steps:
  1. Lay out the base set and the five free sets (deterministic, seeded), with the stops that show
     a scatter weighted so that the trigger rate hits its target.
  2. Ask kz4-math for the exact figures with placeholder multiplier tables.
  3. From the base RTP and the trigger rate, the feature must be worth
     V = (target - base RTP) / trigger probability bets per trigger whatever the choice. For choice
     j with n spins and retrigger rate r, a feature with its retriggers is worth n e / (1 - n r),
     so each free spin must return e = V (1 - n r) / n. The free spin's win is linear in the mean
     wild multiplier m: e = a + (m - 1) b, with a and b from the exact figures; solve for m and
     shape an integer table with that mean.
  4. Write the file and check it with kz4-math: every choice, under every walk order, within
     the tolerance.

--target is the total RTP as a fraction. A target the layout cannot reach is refused (exit
status 1, the reason on stderr, no file written): one at or below the base game's RTP (the free
games only add to it), one that needs a wild-multiplier mean outside what a choice's table can
reach with its keys (about 85.3% to 96.9%), one that is not a fraction (92 for 92%).

Usage: design_reels.py --tool build/kz4-math --target 0.90 --out config/kz4/rtp_90.json
       (and 0.92, 0.94, 0.96 for rtp_92.json, rtp_94.json, rtp_96.json)
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import tempfile

TOLERANCE = 0.001  # largest distance from the target, any choice, any walk order
# Playable ranges the layout is checked against: base-game hit frequency and trigger probability.
HIT_RANGE = (0.20, 0.35)
TRIGGER_RANGE = (1 / 200, 1 / 120)
SPINS = {1: 25, 2: 20, 3: 15, 4: 13, 5: 10}
WILD, SCATTER, FU = 12, 13, 7
STOP_WEIGHT = 100  # weight of an ordinary stop
TABLE_TOTAL = 10000  # total weight of each multiplier table

# Symbol counts per column, (ids 1..11 ordinary, 12 wild, 13 scatter). The wild never stands in
# column 0: a run of wilds has no pay row.
BASE_COUNTS = [
    {1: 5, 2: 5, 3: 5, 4: 5, 5: 4, 6: 4, 7: 3, 8: 3, 9: 3, 10: 3, 11: 3, 13: 2},
    {1: 5, 2: 5, 3: 5, 4: 5, 5: 4, 6: 4, 7: 3, 8: 3, 9: 3, 10: 3, 11: 3, 12: 1, 13: 2},
    {1: 5, 2: 5, 3: 5, 4: 5, 5: 4, 6: 4, 7: 3, 8: 3, 9: 3, 10: 3, 11: 3, 12: 2, 13: 2},
    {1: 5, 2: 5, 3: 5, 4: 5, 5: 4, 6: 4, 7: 3, 8: 3, 9: 3, 10: 3, 11: 3, 12: 2, 13: 1},
    {1: 5, 2: 5, 3: 5, 4: 5, 5: 4, 6: 4, 7: 3, 8: 3, 9: 3, 10: 3, 11: 3, 12: 2, 13: 1},
]
FREE_COUNTS = [
    {1: 5, 2: 5, 3: 4, 4: 4, 5: 4, 6: 4, 7: 4, 8: 3, 9: 2, 10: 2, 11: 2, 13: 2},
    {1: 5, 2: 5, 3: 4, 4: 4, 5: 4, 6: 4, 7: 3, 8: 3, 9: 2, 10: 2, 11: 2, 12: 2, 13: 2},
    {1: 5, 2: 5, 3: 4, 4: 4, 5: 4, 6: 4, 7: 3, 8: 3, 9: 2, 10: 2, 11: 2, 12: 2, 13: 2},
    {1: 5, 2: 5, 3: 4, 4: 4, 5: 4, 6: 4, 7: 3, 8: 3, 9: 2, 10: 2, 11: 2, 12: 2, 13: 1},
    {1: 5, 2: 5, 3: 4, 4: 4, 5: 4, 6: 4, 7: 4, 8: 3, 9: 2, 10: 2, 11: 2, 12: 2, 13: 1},
]
# Chance that a column's window shows a scatter, in columns 0 to 2 (the trigger needs all three):
# base trigger about 1 in 150, free-spin retrigger about 1 in 250.
BASE_SCATTER_SHOW = (1 / 150) ** (1 / 3)
FREE_SCATTER_SHOW = (1 / 250) ** (1 / 3)

# Fu prize multipliers (bets per prize) and their weights.
FU_MUL = {1: 4000, 2: 3000, 3: 1500, 5: 1000, 10: 400, 20: 100}

# Wild multiplier keys per choice with a starting shape (relative weights); step 3 moves weight
# between the smallest and the largest key to reach the mean each choice needs.
MUL_SHAPES = {
    1: {1: 35, 2: 45, 3: 20},
    2: {1: 20, 2: 30, 3: 30, 5: 20},
    3: {2: 35, 3: 30, 5: 25, 8: 10},
    4: {2: 25, 3: 30, 5: 25, 8: 12, 10: 8},
    5: {2: 20, 3: 25, 5: 25, 8: 15, 10: 10, 15: 5},
}


def lay_strip(counts, rng):
    """A strip holding the counts, no symbol twice within three neighbouring stops (wrapping)."""
    pool = [s for s, n in counts.items() for _ in range(n)]
    for _ in range(10000):
        rng.shuffle(pool)
        n = len(pool)
        if all(pool[i] not in (pool[(i + 1) % n], pool[(i + 2) % n]) for i in range(n)):
            return list(pool)
    raise SystemExit("no strip layout found for %r" % counts)


def stop_weights(strip, show):
    """Weights: STOP_WEIGHT per stop, the stops whose window shows a scatter scaled so that the
    window shows one with probability `show`."""
    n = len(strip)
    shows = [any(strip[(i + m) % n] == SCATTER for m in range(3)) for i in range(n)]
    k = sum(shows)
    if k == 0:
        return [STOP_WEIGHT] * n
    # k w / (k w + (n - k) STOP_WEIGHT) = show
    w = round(show * (n - k) * STOP_WEIGHT / ((1 - show) * k))
    return [w if s else STOP_WEIGHT for s in shows]


def lay_set(counts, show, rng):
    reels, weights = [], []
    for c, col in enumerate(counts):
        strip = lay_strip(col, rng)
        reels.append(strip)
        # Scatters beyond column 2 only lengthen a run; their stops keep the ordinary weight.
        weights.append(stop_weights(strip, show) if c < 3 else [STOP_WEIGHT] * len(strip))
    return reels, weights


def scaled_table(shape, total):
    s = sum(shape.values())
    t = {k: max(1, round(v * total / s)) for k, v in shape.items()}
    t[max(t, key=t.get)] += total - sum(t.values())
    return t


def table_mean(t):
    return sum(k * w for k, w in t.items()) / sum(t.values())


class Unreachable(Exception):
    """A target the layout cannot reach; the message says why."""


def mean_range(shape, total):
    """The lowest and highest mean fit_table reaches for the shape: weight moves between the
    smallest and the largest key until one of them keeps a single unit."""
    t = scaled_table(shape, total)
    lo, hi = min(t), max(t)
    step = (hi - lo) / total
    return table_mean(t) - (t[hi] - 1) * step, table_mean(t) + (t[lo] - 1) * step


def fit_table(shape, mean, total):
    """An integer table of the shape's keys, total weight `total`, with the given mean: weight
    moves between the smallest and the largest key."""
    t = scaled_table(shape, total)
    lo, hi = min(t), max(t)
    delta = round((mean - table_mean(t)) * total / (hi - lo))
    t[lo] -= delta
    t[hi] += delta
    if t[lo] < 1 or t[hi] < 1:
        raise Unreachable("multiplier shape %r cannot reach mean %.4f" % (shape, mean))
    return t


def analyse(tool, cfg):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write(render(cfg))
        f.flush()
        out = subprocess.run([tool, f.name, "--json", "--rng-draws", "0"], check=True,
                             capture_output=True, text=True)
    return json.loads(out.stdout)["exact"]


def render(cfg):
    """The file, one column per line."""
    lines = ["{"]
    keys = list(cfg)
    for i, key in enumerate(keys):
        v = cfg[key]
        end = "," if i + 1 < len(keys) else ""
        if isinstance(v, list):
            cols = [json.dumps(col, separators=(",", ":")) for col in v]
            lines.append('  "%s": [\n    %s\n  ]%s' % (key, ",\n    ".join(cols), end))
        else:
            lines.append('  "%s": %s%s' % (key, json.dumps(v, separators=(", ", ": ")), end))
    lines.append("}")
    return "\n".join(lines) + "\n"


def free_spin_terms(s, fu):
    """a and b of a free set's figures (pay units): a free spin wins a + (m - 1) b on average at
    wild-multiplier mean m and fu-prize mean fu."""
    a = s["meanPay"] + 30 * fu * s["fuProb"]
    b = s["meanPayWild"] + 30 * fu * s["fuWildProb"]
    return a, b


def choice_rtp(base, trigger, fu, c, mean):
    """Total RTP of choice c (kz4-math's figures) at wild-multiplier mean `mean`, nominal weights."""
    n, r = c["spins"], c["retriggerProb"]
    a, b = free_spin_terms(c["set"], fu)
    return base + trigger * n * (a + (mean - 1) * b) / 30 / (1 - n * r)


def solve_tables(exact, target):
    """The wild-multiplier table of every choice for the target, or Unreachable with the reason."""
    base, trigger = exact["base"]["rtp"], exact["base"]["triggerProb"]
    hit = exact["base"]["hitFrequency"]
    if not HIT_RANGE[0] <= hit <= HIT_RANGE[1] or not TRIGGER_RANGE[0] <= trigger <= TRIGGER_RANGE[1]:
        raise Unreachable("the layout's hit frequency %.4f or trigger probability 1 in %.1f is out "
                          "of the playable range" % (hit, 1 / trigger))
    if not target > base:
        raise Unreachable("target %.4f is not above the base game's RTP alone (%.5f): the free "
                          "games only add to it" % (target, base))
    fu = exact["fuMul"]["nominal"]
    # The targets every choice's table can reach with its keys.
    low, high = base, float("inf")
    for c in exact["choices"]:
        if c["spins"] * c["retriggerProb"] >= 1:
            raise Unreachable("choice %d retriggers without end" % c["choice"])
        least, most = mean_range(MUL_SHAPES[c["choice"]], TABLE_TOTAL)
        low = max(low, choice_rtp(base, trigger, fu, c, least))
        high = min(high, choice_rtp(base, trigger, fu, c, most))
    value = (target - base) / trigger
    print("base RTP %.5f, hit %.4f, trigger 1 in %.1f: each feature must be worth %.4f bets"
          % (base, hit, 1 / trigger, value), file=sys.stderr)
    tables = {}
    for c in exact["choices"]:
        j, n, r = c["choice"], c["spins"], c["retriggerProb"]
        need = value * (1 - n * r) / n * 30  # pay units per free spin
        a, b = free_spin_terms(c["set"], fu)
        mean = 1 + (need - a) / b
        try:
            table = fit_table(MUL_SHAPES[j], mean, TABLE_TOTAL)
        except Unreachable as e:
            raise Unreachable("target %.4f is out of the range the wild-multiplier tables reach, "
                              "%.4f to %.4f: %s (choice %d)" % (target, low, high, e, j)) from None
        tables[str(j)] = {str(k): w for k, w in table.items()}
        print("choice %d: %.4f bets per spin, wild multiplier mean %.4f" % (j, need / 30, mean),
              file=sys.stderr)
    return tables


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="path of the kz4-math program")
    ap.add_argument("--target", required=True, type=float,
                    help="total RTP every free-game choice returns, as a fraction (0.90 for 90%%)")
    ap.add_argument("--out", required=True, help="reel-set file to write")
    args = ap.parse_args()
    target = args.target
    if not math.isfinite(target) or target > 1.5:
        raise SystemExit("design_reels: target %s is not an RTP fraction (0.90 for 90%%)"
                         % args.target)

    rng = random.Random(20261216)
    cfg = {}
    cfg["reel"], cfg["reelWeight"] = lay_set(BASE_COUNTS, BASE_SCATTER_SHOW, rng)
    free_reels, free_weights = lay_set(FREE_COUNTS, FREE_SCATTER_SHOW, rng)
    for j in range(1, 6):
        cfg["reelFree%d" % j] = free_reels
    for j in range(1, 6):
        cfg["reelFreeWeight%d" % j] = free_weights
    cfg["freeGameSpinCount"] = {str(j): n for j, n in SPINS.items()}
    cfg["freeGameMulPro"] = {str(j): {str(k): w for k, w in scaled_table(s, TABLE_TOTAL).items()}
                             for j, s in MUL_SHAPES.items()}
    cfg["fuMulPro"] = {str(k): w for k, w in FU_MUL.items()}
    cfg["Weight"] = 1

    try:
        cfg["freeGameMulPro"] = solve_tables(analyse(args.tool, cfg), target)
    except Unreachable as e:
        raise SystemExit("design_reels: cannot build the set: %s" % e) from None

    exact = analyse(args.tool, cfg)
    worst = 0
    for c in exact["choices"]:
        for key in ("rtp", "rtpMin", "rtpMax", "rtpBuilt"):
            worst = max(worst, abs(c[key] - target))
    print("largest distance from %.3f over choices and walk orders: %.6f" % (target, worst),
          file=sys.stderr)
    if worst > TOLERANCE:
        raise SystemExit("design_reels: cannot build the set: it misses target %.4f by %.6f, more "
                         "than %.3f" % (target, worst, TOLERANCE))
    # Replace the file in one step: readers never see a partly written one.
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(render(cfg))
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
