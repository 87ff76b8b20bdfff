// One captured session's detail in a window of its own
// ("/request/:requestId/detach"): request and response side by side.
import { Flex, Text } from "@radix-ui/themes";
import { Suspense, useEffect, useState } from "react";
import { useParams } from "react-router";

import { commands, readResult } from "../../platform/commands";
import { currentLabel, emitTo, listen } from "../../platform/events";
import { currentWindow } from "../../platform/shell";
import { readInitialPayload } from "../../platform/windows";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { detailToRow } from "./detachedRequest";
import { lazyPart } from "../../ui/lazyPart";

const DetailPanelView = lazyPart(() => import("../inspector/DetailPanelView"));

type Shown = { kind: "loading" } | { kind: "failed" } | { kind: "missing" } | { kind: "session"; session: SessionRow };

function Note({ text }: { text: string }) {
  return (
    <Flex align="center" justify="center" height="100vh">
      <Text size="2" color="gray">
        {text}
      </Text>
    </Flex>
  );
}

export function DetachedRequest() {
  const { requestId } = useParams();
  const known = useSessionStore((state) =>
    requestId ? (state.sessions.find((row) => row.id === requestId) ?? null) : null,
  );
  const [shown, setShown] = useState<Shown>({ kind: "loading" });

  useEffect(() => {
    currentWindow()
      .setTitle("Request Detail")
      .catch((error: unknown) => console.error("Failed to set the window title:", error));
  }, []);

  useEffect(() => {
    if (!requestId) return;
    let live = true;
    let stop: (() => void) | null = null;
    listen<unknown>("detached-request-initial", ({ payload }) => {
      const initial = readInitialPayload<{ session?: SessionRow; requestId?: string }>(payload);
      if (!live || !initial?.session || (initial.requestId && initial.requestId !== requestId)) return;
      setShown({ kind: "session", session: initial.session });
    }).then(
      (unlisten) => {
        if (!live) unlisten();
        else stop = unlisten;
        emitTo("main", "detached-request-ready", { label: currentLabel() }).catch((error: unknown) =>
          console.error("Failed to announce the detached request window:", error),
        );
      },
      (error: unknown) => console.error("Failed to listen to detached-request-initial:", error),
    );
    if (!known) {
      commands.getSessionDetail(requestId).then(
        (result) => {
          if (!live) return;
          // The backend's text tells a session it does not have from a failed read.
          const detail = readResult(result, "");
          setShown((current) => {
            if (current.kind === "session") return current;
            if (!detail.ok)
              return /not found|unknown|no session/i.test(detail.error) ? { kind: "missing" } : { kind: "failed" };
            return { kind: "session", session: detailToRow(detail.data) };
          });
        },
        (error: unknown) => {
          console.error("加载失败，请稍后重试", error);
          if (live) setShown((current) => (current.kind === "session" ? current : { kind: "failed" }));
        },
      );
    }
    return () => {
      live = false;
      stop?.();
    };
    // The session list is read once, when the window opens on an id.
  }, [requestId]);

  if (!requestId) return <Note text="缺少请求 ID" />;
  const session = shown.kind === "session" ? shown.session : known;
  if (!session) {
    if (shown.kind === "failed") return <Note text="加载失败，请稍后重试" />;
    if (shown.kind === "missing") return <Note text="未找到请求数据" />;
    return <Note text="正在加载请求数据..." />;
  }
  return (
    <div style={{ height: "100vh" }} data-testid="detached-request">
      <Suspense fallback={<Note text="正在加载请求数据..." />}>
        <DetailPanelView session={session} emptyText="未找到请求数据" placement="bottom" />
      </Suspense>
    </div>
  );
}
