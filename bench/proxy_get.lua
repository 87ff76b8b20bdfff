-- wrk script for bench/proxy: GETs one URL, as a proxy client does
-- (absolute-form target, Host naming the origin) or as a plain client
-- (origin-form), with or without `Connection: close`.
--   wrk ... -s bench/proxy_get.lua http://<first hop> -- <target> [close]
-- <target> is an absolute URL (through a proxy) or a path (direct).

function init(args)
  local target = args[1] or "/"
  wrk.path = target
  local authority = target:match("^%a[%w+.-]*://([^/]+)")
  if authority then
    wrk.headers["Host"] = authority
  end
  if args[2] == "close" then
    wrk.headers["Connection"] = "close"
  end
end
