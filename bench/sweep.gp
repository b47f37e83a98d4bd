# Throughput against file size, one line a program, tmpfs beside the disk.
# gnuplot -e "csv='sweep.csv'; out='sweep.svg'" bench/sweep.gp
set terminal svg size 1100,460 font "sans,12" background "white"
set output out
set datafile separator ","
set logscale xy 2
set xtics ("4K" 4096, "64K" 65536, "1M" 1048576, "16M" 16777216, \
           "256M" 268435456, "2G" 2147483648.0)
set format y "%g"
set xlabel "file size (bytes)"
set ylabel "throughput (MiB/s)"
set grid
set key bottom right
set multiplot layout 1,2
progs = "dorv_dec minimal_c dd dd_fdatasync cp python"
names = "dorv\\_dec minimal\\_C dd dd\\_fdatasync cp python"
in(fs, c) = strcol(1) eq fs ? column(c) : NaN
do for [fs in "tmpfs disk"] {
  set title fs." (higher is faster)"
  plot for [i=1:words(progs)] csv using (in(fs, "size_bytes")):\
       (in(fs, word(progs, i)."_mib_s")) with linespoints lw 2 \
       title word(names, i)
}
unset multiplot
