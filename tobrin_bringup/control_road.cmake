# The control road: its launch file's end-to-end test and latency benchmark.
