# Sourced by the benchmarks that measure in rounds and judge their goals
# from the median of the rounds.
#
# rounds_stats: of the numbers on stdin, one a line, prints "MEDIAN MIN MAX";
# the median of an even count is the mean of the two middle ones.
rounds_stats() {
  sort -g | awk '{ v[NR] = $1 }
    END { printf "%.6f %s %s\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

# rounds_median: the median alone.
rounds_median() { rounds_stats | awk '{ print $1 }'; }
