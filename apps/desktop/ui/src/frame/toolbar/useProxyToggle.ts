import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";

import { commands, run } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";
import { toggleStep } from "./toolbarLogic";

// The proxy toggle (logo, "toggle-proxy"): start; resume, first offering to
// trust the root certificate when it is not; or pause. `asking` is whether the
// trust question is open; `answer` closes it.
export function useProxyToggle() {
  const [asking, setAsking] = useState(false);
  const pendingAnswer = useRef<((trust: boolean) => void) | null>(null);
  const busy = useRef(false);

  const answer = useCallback((trust: boolean) => {
    setAsking(false);
    const resolve = pendingAnswer.current;
    pendingAnswer.current = null;
    resolve?.(trust);
  }, []);

  const ask = useCallback(
    () =>
      new Promise<boolean>((resolve) => {
        pendingAnswer.current = resolve;
        setAsking(true);
      }),
    [],
  );

  const offerTrust = useCallback(async () => {
    const status = await run(commands.checkRootCaStatus(null), { fallback: "检查根证书失败", report: "console" });
    if (status === undefined || status.trusted) return;
    if (!(await ask())) return;
    const installed = await run(commands.installRootCa(), "安装根证书失败");
    if (installed) toast.success(installed);
  }, [ask]);

  const toggle = useCallback(async () => {
    // One toggle at a time: a second press while one runs would act on a
    // state that is about to change.
    if (busy.current) return;
    busy.current = true;
    try {
      const store = useProxyStore.getState();
      switch (toggleStep(store.isProxyRunning, store.isProxyPaused)) {
        case "start":
          await store.startProxy();
          break;
        case "resume":
          await offerTrust();
          await useProxyStore.getState().resumeProxy();
          break;
        case "pause":
          await store.pauseProxy();
          break;
      }
    } finally {
      busy.current = false;
    }
  }, [offerTrust]);

  return { toggle, asking, answer };
}
