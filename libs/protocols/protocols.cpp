// The protocol engines and the HTTP/1 wire layer they share.
