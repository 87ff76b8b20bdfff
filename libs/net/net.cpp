// The network library: chaining through upstream proxies, throttled transfer.
