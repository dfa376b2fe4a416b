-- Shared by the load scripts: one machine-readable summary line at the end of a run, then the
-- percentiles of the latency plot (the ones bench-probe prints) and the maximum, in microseconds.
local plotted = {50, 75, 90, 95, 99, 99.5, 99.9, 99.95, 99.99}

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
    "p50_us=%.0f p90_us=%.0f p99_us=%.0f p999_us=%.0f max_us=%.0f\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max))
  local points = {}
  for _, p in ipairs(plotted) do
    points[#points + 1] = string.format("%g:%.0f", p, latency:percentile(p))
  end
  points[#points + 1] = string.format("max:%.0f", latency.max)
  io.write("BENCH_PERCENTILES percentiles_us=" .. table.concat(points, ",") .. "\n")
end
