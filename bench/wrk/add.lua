-- POST /Device/Add with the login cookie of the adding tenant and a form body; the values are
-- the ones the ceiling probe inserts.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

wrk.method = "POST"
wrk.path = "/Device/Add"
wrk.headers["Cookie"] = "User_tokey=" .. os.getenv("BENCH_ADD_TOKEN")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "T_sn=SN-bench&T_devName=Bench%20pump&T_tab=7"
