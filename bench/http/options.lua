-- wrk: every request is an OPTIONS pre-flight.
wrk.method = "OPTIONS"
