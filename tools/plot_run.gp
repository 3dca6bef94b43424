# The main job's picture, from the data file the runner writes next to its
# JSON report. gnuplot -e "data='run.dat'; out='run.png'; realtime=0" plot_run.gp
# Data blocks (gnuplot indexes): 0 ASIO buffer-switch intervals, 1 endpoint
# notification intervals, 2 clock lateness, 3 meters, 4 latencies.
set terminal pngcairo size 1200,900 font "DejaVu Sans,10"
set output out
set multiplot layout 2,2 title "Nodral: ASIO host and audio engine sharing one device"
set grid
set key top right

set title "Buffer-switch and notification intervals"
set xlabel "time (s)"
set ylabel "interval (ms)"
plot data index 0 using 1:2 with points pt 7 ps 0.3 title "ASIO buffer switches", \
     data index 1 using 1:2 with points pt 7 ps 0.3 title "endpoint notifications"

set title realtime ? "Lateness of the machine's 1 ms tick (worst per 100 ms)" : "Clock lateness (virtual time: never late)"
set ylabel "lateness (ms)"
# Virtual time is never late: a flat line at zero over the run.
if (realtime) { set yrange [0:*] } else { set yrange [0:1] }
plot data index 2 using 1:2 with lines lw 1 title "timer"
set autoscale y

set title "Meters (0..127)"
set ylabel "level"
set yrange [0:130]
plot data index 3 using 1:2 with lines title "playback L", \
     data index 3 using 1:3 with lines title "playback R", \
     data index 3 using 1:4 with lines title "capture L", \
     data index 3 using 1:5 with lines title "capture R"
set autoscale y

set title "ASIO latency: reported against measured"
set xlabel ""
set ylabel "samples"
set style data histograms
set style fill solid 0.6 border -1
set boxwidth 0.8
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
plot data index 4 using 2:xtic(1) title "reported input + output", \
     data index 4 using 3 title "measured round trip"
unset multiplot
