// The hosts of the session menu's "代码片段" and "二维码" dialogs; the tools
// themselves load when one opens.
import { Suspense } from "react";
import type { CSSProperties, ReactNode } from "react";

import { DialogFrame } from "../ui/DialogFrame";
import { SESSION_QR_TOASTER, SESSION_SNIPPET_TOASTER, useSessionDialogStore } from "./sessionDialogs";
import { lazyPart } from "../ui/lazyPart";

const SessionSnippetBody = lazyPart(() =>
  import("./SessionDialogBodies").then((module) => ({ default: module.SessionSnippetBody })),
);
const SessionQrBody = lazyPart(() =>
  import("./SessionDialogBodies").then((module) => ({ default: module.SessionQrBody })),
);

interface SessionDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  style: CSSProperties;
  // Whether the body fills a dialog of fixed height.
  fill?: boolean;
  testId: string;
  toasterId: string;
  children: ReactNode;
}

function SessionDialog({ fill, children, ...props }: SessionDialogProps) {
  return (
    <DialogFrame
      {...props}
      className={`session-tool-dialog${fill ? " fill" : ""}`}
      bodyClassName="session-tool-dialog-body"
    >
      <Suspense fallback={null}>{children}</Suspense>
    </DialogFrame>
  );
}

export function SessionToolDialogs() {
  const snippet = useSessionDialogStore((state) => state.snippet);
  const qr = useSessionDialogStore((state) => state.qr);
  const closeSnippet = useSessionDialogStore((state) => state.closeSnippet);
  const closeQr = useSessionDialogStore((state) => state.closeQr);
  return (
    <>
      <SessionDialog
        open={snippet !== null}
        onClose={closeSnippet}
        title="代码片段"
        style={{
          width: 820,
          maxWidth: "80vw",
          height: "70vh",
          maxHeight: "70vh",
          display: "flex",
          flexDirection: "column",
        }}
        fill
        testId="session-snippet-dialog"
        toasterId={SESSION_SNIPPET_TOASTER}
      >
        {snippet && <SessionSnippetBody curl={snippet.curl} language={snippet.language} />}
      </SessionDialog>
      <SessionDialog
        open={qr !== null}
        onClose={closeQr}
        title="二维码"
        style={{ maxWidth: 420 }}
        testId="session-qr-dialog"
        toasterId={SESSION_QR_TOASTER}
      >
        {qr && <SessionQrBody url={qr.url} />}
      </SessionDialog>
    </>
  );
}
