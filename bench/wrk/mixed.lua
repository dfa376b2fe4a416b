-- Lists and adds in turn on every connection: the load of the memory runs.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

local requests = {}
local turn = 0

function init(args)
  requests[1] = wrk.format("GET", "/Device/List",
                           {Cookie = "User_tokey=" .. os.getenv("BENCH_LIST_TOKEN")})
  requests[2] = wrk.format("POST", "/Device/Add",
                           {Cookie = "User_tokey=" .. os.getenv("BENCH_ADD_TOKEN"),
                            ["Content-Type"] = "application/x-www-form-urlencoded"},
                           "T_sn=SN-bench&T_devName=Bench%20pump&T_tab=7")
end

function request()
  turn = turn % 2 + 1
  return requests[turn]
end
