// A loopback relay in front of the interface server that can drop every
// connection and refuse new ones for a while: the server "going away" and
// coming back with the same token, or another server standing in for it. The
// head of each connection's first request has its Host and Origin rewritten to
// the server's own, as the server accepts no other.
import { createServer, connect } from "node:net";
import type { Server, Socket } from "node:net";

export class Relay {
  private server: Server | null = null;
  private sockets = new Set<Socket>();
  private down = false;
  port = 0;

  constructor(private target: number) {}

  async start(): Promise<void> {
    const server = createServer((client) => this.accept(client));
    this.server = server;
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    const address = server.address();
    this.port = typeof address === "object" && address ? address.port : 0;
  }

  private accept(client: Socket): void {
    if (this.down) {
      client.destroy();
      return;
    }
    this.sockets.add(client);
    const upstream = connect(this.target, "127.0.0.1");
    this.sockets.add(upstream);
    // Until the socket upgrades, the page sends only GET heads (no bodies):
    // each is rewritten; after the upgrade the bytes pass as they are.
    let pending = Buffer.alloc(0);
    let raw = false;
    const onData = (chunk: Buffer) => {
      if (raw) {
        upstream.write(chunk);
        return;
      }
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const text = pending
          .subarray(0, end + 4)
          .toString("latin1")
          .replace(/\r\nHost: [^\r]*/i, `\r\nHost: 127.0.0.1:${this.target}`)
          .replace(/\r\nOrigin: [^\r]*/i, `\r\nOrigin: http://127.0.0.1:${this.target}`);
        upstream.write(Buffer.from(text, "latin1"));
        pending = pending.subarray(end + 4);
        if (/\r\nUpgrade: websocket/i.test(text)) {
          raw = true;
          if (pending.length > 0) upstream.write(pending);
          pending = Buffer.alloc(0);
          return;
        }
      }
    };
    client.on("data", onData);
    upstream.on("data", (chunk: Buffer) => client.write(chunk));
    const close = () => {
      client.destroy();
      upstream.destroy();
      this.sockets.delete(client);
      this.sockets.delete(upstream);
    };
    client.on("close", close);
    upstream.on("close", close);
    client.on("error", close);
    upstream.on("error", close);
  }

  // Drops every connection and refuses new ones until `up`.
  goDown(): void {
    this.down = true;
    for (const socket of this.sockets) socket.destroy();
    this.sockets.clear();
  }

  up(): void {
    this.down = false;
  }

  // New connections go to another server from now on.
  retarget(port: number): void {
    this.target = port;
  }

  async close(): Promise<void> {
    this.goDown();
    await new Promise<void>((r) => (this.server ? this.server.close(() => r()) : r()));
  }
}
