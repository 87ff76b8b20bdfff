// Where a page's main thread spent a Chromium performance trace (one written
// by cdp_pipe.mjs's startTrace, or saved from DevTools): its long tasks with
// what each was made of, the main thread's time by kind of work, and the
// JavaScript functions with the most time of their own, over the whole trace
// and inside the long tasks only.
// Usage: node bench/trace_summary.mjs trace.json [long-task ms, default 50]
import { readFileSync } from "node:fs";

const path = process.argv[2];
const LONG_MS = Number(process.argv[3] ?? 50);
const raw = JSON.parse(readFileSync(path, "utf8"));
const events = Array.isArray(raw) ? raw : raw.traceEvents;

// The renderer main thread that did the most work.
const names = new Map();
for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
const busyByThread = new Map();
for (const e of events) {
  if (e.ph !== "X" || e.name !== "RunTask") continue;
  const key = `${e.pid}:${e.tid}`;
  if (names.get(key) !== "CrRendererMain") continue;
  busyByThread.set(key, (busyByThread.get(key) ?? 0) + (e.dur ?? 0));
}
const [mainKey] = [...busyByThread].sort((a, b) => b[1] - a[1])[0] ?? [];
if (!mainKey) throw new Error("no renderer main thread in the trace");
const [pid, tid] = mainKey.split(":").map(Number);
const onMain = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && typeof e.dur === "number");
onMain.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
const tasks = onMain.filter((e) => e.name === "RunTask");
const first = tasks[0]?.ts ?? 0;
const last = tasks.length ? Math.max(...tasks.map((t) => t.ts + t.dur)) : 0;
const ms = (us) => (us / 1000).toFixed(1);

// Self time of each event kind inside [from, to): an event's duration less
// that of the events nested in it.
function selfTimes(list) {
  const out = new Map();
  const stack = [];
  const close = (upTo) => {
    while (stack.length && stack[stack.length - 1].end <= upTo) stack.pop();
  };
  for (const e of list) {
    close(e.ts);
    const parent = stack[stack.length - 1];
    if (parent) out.set(parent.name, (out.get(parent.name) ?? 0) - e.dur);
    out.set(e.name, (out.get(e.name) ?? 0) + e.dur);
    stack.push({ name: e.name, end: e.ts + e.dur });
  }
  return out;
}
const top = (map, n) => [...map].filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, n);

const wall = last - first;
const busy = tasks.reduce((sum, t) => sum + t.dur, 0);
console.log(`main thread ${pid}:${tid}: ${tasks.length} tasks over ${ms(wall)} ms, busy ${ms(busy)} ms (${((busy / wall) * 100).toFixed(1)} %)`);
console.log("\nself time by kind (ms):");
for (const [name, us] of top(selfTimes(onMain), 18)) console.log(`  ${ms(us).padStart(9)}  ${name}`);

const long = tasks.filter((t) => t.dur >= LONG_MS * 1000);
console.log(`\n${long.length} tasks of ${LONG_MS} ms or more:`);
for (const t of long.slice(0, 40)) {
  const inside = onMain.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
  const parts = top(selfTimes(inside), 6)
    .filter(([name]) => name !== "RunTask")
    .map(([name, us]) => `${name} ${ms(us)}`)
    .join(", ");
  console.log(`  at ${ms(t.ts - first).padStart(9)} ms: ${ms(t.dur).padStart(7)} ms  ${parts}`);
}

// JavaScript samples of the main thread's isolate.
const profiles = new Map();
for (const e of events) {
  if (e.name === "Profile" && e.pid === pid) profiles.set(e.id, { tid: e.tid, start: e.args.data.startTime, nodes: new Map(), samples: [], deltas: [] });
  if (e.name !== "ProfileChunk" || e.pid !== pid) continue;
  const profile = profiles.get(e.id);
  if (!profile) continue;
  const data = e.args.data;
  for (const node of data.cpuProfile?.nodes ?? []) profile.nodes.set(node.id, node);
  profile.samples.push(...(data.cpuProfile?.samples ?? []));
  profile.deltas.push(...(data.timeDeltas ?? []));
}
const profile = [...profiles.values()].find((p) => p.tid === tid) ?? [...profiles.values()].sort((a, b) => b.samples.length - a.samples.length)[0];
if (!profile) {
  console.log("\n(no JavaScript samples in the trace)");
  process.exit(0);
}
const label = (node) => {
  const f = node.callFrame;
  const file = (f.url ?? "").split("/").pop();
  return `${f.functionName || "(anonymous)"} ${file}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
};
const inLong = (t) => long.some((task) => t >= task.ts && t < task.ts + task.dur);
const self = new Map();
const selfLong = new Map();
const total = new Map();
let t = profile.start;
for (let i = 0; i < profile.samples.length; i++) {
  t += profile.deltas[i] ?? 0;
  const next = profile.deltas[i + 1] ?? 0;
  const node = profile.nodes.get(profile.samples[i]);
  if (!node || next <= 0) continue;
  const name = label(node);
  self.set(name, (self.get(name) ?? 0) + next);
  if (inLong(t)) selfLong.set(name, (selfLong.get(name) ?? 0) + next);
  const seen = new Set();
  for (let n = node; n; n = profile.nodes.get(n.parent)) {
    const l = label(n);
    if (seen.has(l)) continue;
    seen.add(l);
    total.set(l, (total.get(l) ?? 0) + next);
  }
}
console.log("\nJavaScript self time, whole trace (ms):");
for (const [name, us] of top(self, 25)) console.log(`  ${ms(us).padStart(9)}  ${name}`);
console.log("\nJavaScript self time inside the long tasks (ms):");
for (const [name, us] of top(selfLong, 25)) console.log(`  ${ms(us).padStart(9)}  ${name}`);
console.log("\nJavaScript total time, whole trace (ms):");
for (const [name, us] of top(total, 30)) console.log(`  ${ms(us).padStart(9)}  ${name}`);
