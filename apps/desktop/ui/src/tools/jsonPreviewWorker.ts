// The JSON preview's worker: the page's thread keeps typing while the text
// is read here (jsonPreviewReader.ts).
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";
import { PreviewReader } from "./jsonPreviewReader";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PreviewAsk>) => void) | null;
  postMessage: (message: PreviewReply, transfer: Transferable[]) => void;
};

const reader = new PreviewReader();
scope.onmessage = (event) => {
  const { reply, transfer } = reader.answer(event.data);
  scope.postMessage(reply, transfer);
};
