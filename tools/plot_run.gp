# The main job's picture, from the data file the runner writes next to its
# JSON report:
#   gnuplot -e "data='run.dat'; out='run.png'; realtime=0; seconds=10; resetFrom=5; resetTo=5.1" plot_run.gp
# Data blocks (gnuplot indexes): 0 ASIO buffer-switch intervals, 1 endpoint
# notification intervals, 2 the clock's lateness (real time) or the ASIO
# intervals in samples (virtual time), 3 meters, 4 latencies. Every time axis
# is the device's clock, in seconds from the start of the streams; the grey
# span is the ASIO host's reset, from the buffer-size change until it streams
# again (resetFrom < 0: none).
set terminal pngcairo size 1200,900 font "DejaVu Sans,10"
set output out
set multiplot layout 2,2 title "Nodral: ASIO host and audio engine sharing one device"
set grid
set key top right
set xrange [0:seconds + 0.5]
if (resetFrom >= 0) {
    set object 1 rect from first resetFrom, graph 0 to first (resetTo > resetFrom + 0.02 ? resetTo : resetFrom + 0.02), graph 1 \
        back fillcolor rgb "#d8d8d8" fillstyle solid 1.0 noborder
    set label 1 "ASIO reset" at first resetFrom, graph 0.04 offset 0.5, 0 font ",8"
}

set title "Buffer-switch and notification intervals"
set xlabel "time (s)"
set ylabel "interval (ms)"
plot data index 0 using 1:2 with points pt 7 ps 0.3 title "ASIO buffer switches (first-sample stamps)", \
     data index 1 using 1:2 with points pt 7 ps 0.3 title "endpoint notifications"

if (realtime) {
    set title "Lateness of the machine's 1 ms tick (worst per 100 ms)"
    set ylabel "lateness (ms)"
    set yrange [0:*]
    plot data index 2 using 1:2 with lines lw 1 title "timer"
} else {
    # Virtual time is never late: what the ASIO stream does instead, each
    # buffer's samples by the driver's stamps (the buffer size, and where it changes).
    set title "ASIO buffers in samples (virtual time: the clock waits for every process)"
    set ylabel "samples since the previous buffer"
    set yrange [0:*]
    plot data index 2 using 1:2 with steps lw 1 title "ASIO buffer"
}
set autoscale y

set title "Meters (0..127)"
set ylabel "level"
set yrange [0:130]
plot data index 3 using 1:2 with lines title "playback L", \
     data index 3 using 1:3 with lines title "playback R", \
     data index 3 using 1:4 with lines title "capture L", \
     data index 3 using 1:5 with lines title "capture R"
set autoscale y
unset object 1
unset label 1
set autoscale x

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
