-- wrk script for the pipelined load: every write carries DEPTH requests
-- (16 unless given after "--"), and wrk counts each of their replies.

local depth = 16
local batch

function init(args)
  if args[1] then
    depth = tonumber(args[1]) or depth
  end
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(nil, "/")
  end
  batch = table.concat(requests)
end

function request()
  return batch
end
