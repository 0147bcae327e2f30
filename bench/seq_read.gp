# Sequential read throughput against chunk size: KNFileStreamRead over 8 segment files and
# fread over one file of the same 256 MiB, both page-cached, into a 64-byte-aligned buffer.
#   gnuplot -e "data='seq_read.dat'; out='seq_read.png'" bench/seq_read.gp
# The data file holds one line per chunk size: bytes, stream MiB/s, fread MiB/s (medians).
if (!exists("data")) data = 'seq_read.dat'
if (!exists("out")) out = 'seq_read.png'

set terminal pngcairo size 900,540 font "sans,11"
set output out
set title "Sequential read of 256 MiB (page-cached): throughput against chunk size"
set xlabel "chunk size"
set ylabel "throughput (MiB/s, median of alternating rounds)"
set logscale x 2
set xtics ("64 B" 64, "256 B" 256, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, \
           "256 KiB" 262144, "1 MiB" 1048576, "4 MiB" 4194304)
set yrange [0:*]
set grid
set key top left
plot data using 1:2 with linespoints lw 2 pt 7 title "KNFileStreamRead, 8 segments", \
     data using 1:3 with linespoints lw 2 pt 5 title "fread, one file"
