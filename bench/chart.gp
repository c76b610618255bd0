# Draws the benchmark's contention and lateness figures into one PNG:
#   gnuplot -e "folder='build/release/bench-results'; target='i686'" bench/chart.gp
if (!exists("folder")) folder = "bench-results"
if (!exists("target")) target = "i686"
contention = folder."/contention.dat"
lateness = folder."/lateness.dat"
load folder."/series.gp"

set terminal pngcairo size 1600,1000 font "DejaVu Sans,10"
set output folder."/chart.png"
set multiplot layout 2,2 title "torqa benchmark (".target."): contention and lateness of timed waits" noenhanced
set grid

set title "Shared counter under contention: time per increment"
set key outside right top noenhanced
set xlabel "threads"
set ylabel "ns per increment (log)"
set logscale xy
set xtics (1, 2, 4, 8)
plot for [i=1:|contention_names|] contention index (i-1) using 1:2 with linespoints lw 2 title contention_names[i]
unset logscale
unset xlabel
unset xtics

set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "ms after the deadline"
set xtics rotate by -35 left noenhanced font ",8"
set key inside right top
set yrange [0:*]
do for [i=1:|lateness_spans|] {
    set title "Lateness of timed waits of ".lateness_spans[i]
    plot lateness index (i-1) using 3:xtic(2) title "median", '' index (i-1) using 4 title "99th percentile"
}
unset multiplot
