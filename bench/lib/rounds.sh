# Sourced by the benchmarks that measure in rounds and judge their goals
# from the median of the rounds.
#
# rounds_count: the number of rounds from $1 (ROUNDS as given), or the
# message and a failing status; call it as rounds=$(rounds_count ...).
rounds_count() {
  [[ $1 =~ ^[0-9]+$ ]] && ((10#$1 >= 1)) || { echo "ROUNDS must be a number >= 1" >&2; return 2; }
  echo $((10#$1))
}

# rounds_stats: of the numbers on stdin, one a line, prints "MEDIAN MIN MAX";
# the median of an even count is the mean of the two middle ones.
rounds_stats() {
  sort -g | awk '{ v[NR] = $1 }
    END { printf "%.6f %s %s\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

# rounds_median: the median alone.
rounds_median() { rounds_stats | awk '{ print $1 }'; }

# rounds_span: "MIN..MAX" of the numbers on stdin, as they were given.
rounds_span() { rounds_stats | awk '{ printf "%s..%s", $2, $3 }'; }

# rounds_verdict A B OP GOAL: "met" when A / B is OP (">=" or "<=") GOAL,
# else "missed"; judged on the unrounded ratio.
rounds_verdict() {
  awk -v a="$1" -v b="$2" -v op="$3" -v g="$4" \
    'BEGIN { r = a / b; print ((op == ">=" ? r >= g : r <= g) ? "met" : "missed") }'
}
