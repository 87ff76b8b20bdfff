// The proxy core: session model, connection handling and the interfaces the engines implement.
