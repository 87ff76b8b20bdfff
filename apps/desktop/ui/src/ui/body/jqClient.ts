// The page's side of the jq worker: one worker, made on first use.
import type { JqRunner } from "./jsonLogic";

interface JqReply {
  id: number;
  ok: boolean;
  output?: string;
  error?: string;
}

let worker: Worker | null = null;
let nextId = 1;
const pending = new Map<number, { resolve: (output: string) => void; reject: (error: Error) => void }>();

function failAll(message: string): void {
  for (const { reject } of pending.values()) reject(new Error(message));
  pending.clear();
}

function jqWorker(): Worker {
  if (worker) return worker;
  const created = new Worker(new URL("./jqWorker.ts", import.meta.url), { name: "jq" });
  created.onmessage = (event: MessageEvent<JqReply>) => {
    const entry = pending.get(event.data.id);
    if (!entry) return;
    pending.delete(event.data.id);
    if (event.data.ok) entry.resolve(event.data.output ?? "");
    else entry.reject(new Error(event.data.error ?? ""));
  };
  created.onerror = (event) => {
    console.error("jq 过滤失败:", event.message);
    failAll("jq 过滤失败");
    created.terminate();
    if (worker === created) worker = null;
  };
  worker = created;
  return created;
}

export const runJq: JqRunner = (input, program) =>
  new Promise<string>((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    jqWorker().postMessage({ id, input, program });
  });
