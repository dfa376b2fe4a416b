# The latency plot of bench/run: latency by percentile, the service under wrk (solid) against
# the dependency ceiling probe (dashed), one colour per concurrency; lists on the left, adds on
# the right. bench/bench.py writes the data and runs this; to draw it again from a data file:
#
#   gnuplot -c bench/latency.gp bench/latency.dat bench/latency.svg ["title"]
#
# The data (bench.py's plot_data): two blocks, lists then adds, each with a header line and one
# row per percentile: its name, its place on the "nines" axis (-log10(1 - p/100); the maximum at
# 5), then the latency in ms of the probe and of the service at each concurrency in turn.
if (ARGC < 2) {
  print "usage: gnuplot -c latency.gp DATA OUT.svg [TITLE]"
  exit status 2
}
data = ARG1
title = ARGC >= 3 ? ARG3 : ""

set terminal svg size 1200,620 dynamic enhanced font "sans,12" background "white"
set output ARG2
set datafile missing "-"
set key autotitle columnheader
# Below each panel, a column per concurrency: inside, it would hide the tails of the slow points.
set key below vertical maxrows 2 reverse Left samplen 2 spacing 1.1 height 1 font ",10"
set logscale y
set format y "%g"
set xrange [0.2:5.15]
set xtics ("50" log10(2), "90" 1, "99" 2, "99.9" 3, "99.99" 4, "max" 5)
set mxtics 1
set grid xtics ytics mytics lc rgb "#dddddd" lw 1, lc rgb "#eeeeee" lw 1
set xlabel "percentile"
set ylabel "latency, ms"

# One colour per concurrency (the columns come in pairs: probe, service), probe dashed.
colour(c) = word("#1f77b4 #ff7f0e #2ca02c #d62728 #9467bd #8c564b #e377c2 #7f7f7f", \
                 (c - 3) / 2 % 8 + 1)
set multiplot layout 1,2 title title font ",13"
do for [block = 0:1] {
  set title (block == 0 ? "GET /Device/List" : "POST /Device/Add")
  plot for [c = 3:*] data index block using 2:c with linespoints \
       lc rgb colour(c) dt 1 + c % 2 lw ((c % 2) ? 1.5 : 2) pt 7 ps 0.5
}
unset multiplot
