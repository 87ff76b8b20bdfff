import { Button, Flex, Text } from "@radix-ui/themes";
import { useState } from "react";
import { toast } from "sonner";

import { commands, failureToast, readResult } from "../../platform/commands";
import { clientHost } from "../../models/port";
import { useProxyStore } from "../../models/proxyStore";
import { useIsFilterActive } from "../filters";
import { useSessionStore } from "../sessionStore";

// Chrome started with this proxy, for a first look at captured traffic. A
// refusal shows the button's own text with the backend's as its detail; a
// call that failed on its way, the button's own.
async function captureInChrome(host: string, port: number): Promise<void> {
  try {
    const browsers = readResult(await commands.getAvailableBrowsers(), "检测浏览器失败");
    if (!browsers.ok) {
      failureToast("检测浏览器失败", browsers.error);
      return;
    }
    if (!browsers.data.chrome) {
      toast.error("当前设备未检测到 Chrome");
      return;
    }
    const launched = readResult(
      await commands.launchChrome({
        profile: "Vantrel",
        proxy_server: `${clientHost(host)}:${port}`,
        mode: null,
        close_confirmed: null,
        url: null,
      }),
      "打开 Chrome 失败",
    );
    if (!launched.ok) failureToast("打开 Chrome 失败", launched.error);
    else if (!launched.data.success) failureToast("打开 Chrome 失败", launched.data.error ?? undefined);
    else toast.success("已打开 Chrome");
  } catch (error) {
    console.error("打开 Chrome 失败:", error);
    toast.error("打开 Chrome 失败");
  }
}

// What an empty table says: the filters hide everything, the proxy is paused,
// or the table waits for its first request.
export function EmptyState() {
  const filtered = useIsFilterActive();
  const running = useProxyStore((state) => state.isProxyRunning);
  const paused = useProxyStore((state) => state.isProxyPaused);
  const [busy, setBusy] = useState(false);

  const act = (action: () => Promise<unknown>) => () => {
    if (busy) return;
    setBusy(true);
    action().finally(() => setBusy(false));
  };

  let text: string;
  let button: { label: string; onClick: () => void };
  if (filtered) {
    text = "当前过滤条件下暂无请求记录";
    button = {
      label: "重置过滤条件",
      onClick: () => {
        const store = useSessionStore.getState();
        store.clearAllFilters();
        store.setViewMode("all");
      },
    };
  } else if (paused) {
    text = "代理已暂停，当前不记录请求";
    button = { label: "开启代理", onClick: act(() => useProxyStore.getState().resumeProxy()) };
  } else if (running) {
    text = "正在等待请求...";
    button = {
      label: "去浏览器中捕获请求",
      onClick: act(() => {
        const { proxyHost, proxyPort } = useProxyStore.getState();
        return captureInChrome(proxyHost, proxyPort);
      }),
    };
  } else {
    text = "正在等待请求...";
    button = { label: "启动代理", onClick: act(() => useProxyStore.getState().startProxy()) };
  }

  return (
    <Flex
      className="st-empty"
      direction="column"
      align="center"
      justify="center"
      gap="3"
      data-testid="request-table-empty"
    >
      <Text size="2" color="gray">
        {text}
      </Text>
      <Button size="2" variant="soft" disabled={busy} onClick={button.onClick}>
        {button.label}
      </Button>
    </Flex>
  );
}
