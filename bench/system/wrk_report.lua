-- wrk script of the load runs: sends every request to the path and Host that
-- the environment names (an absolute URL when wrk is pointed at a forward
-- proxy), and prints one line "QFBENCH {json}" with the run's figures.
local path = os.getenv("QF_PATH")
if path ~= nil and path ~= "" then wrk.path = path end
local host = os.getenv("QF_HOST")
if host ~= nil and host ~= "" then wrk.headers["Host"] = host end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'QFBENCH {"requests":%d,"duration_us":%d,"bytes":%d,' ..
    '"errors":%d,"non2xx":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,' ..
    '"mean_us":%.1f,"max_us":%d}\n',
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.mean, latency.max))
end
