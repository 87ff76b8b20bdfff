// Runs jq off the page's thread. The jq build looks for its jq.wasm beside
// this worker's script (the build puts it there).
import jqModule from "jq-web";

interface JqRequest {
  id: number;
  input: string;
  program: string;
}

self.onmessage = async (event: MessageEvent<JqRequest>) => {
  const { id, input, program } = event.data;
  try {
    const jq = await jqModule;
    const output = jq.raw(input, program, ["-c"]) ?? "";
    self.postMessage({ id, ok: true, output });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    self.postMessage({ id, ok: false, error: message });
  }
};
