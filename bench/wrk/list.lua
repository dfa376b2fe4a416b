-- GET /Device/List with the login cookie of the listing tenant.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

wrk.method = "GET"
wrk.path = "/Device/List"
wrk.headers["Cookie"] = "User_tokey=" .. os.getenv("BENCH_LIST_TOKEN")
