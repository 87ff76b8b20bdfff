// The request side of the inspector.
import { Button, Callout, Flex } from "@radix-ui/themes";
import { useMemo, useState } from "react";
import { toast } from "sonner";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { useProxyStore } from "../../models/proxyStore";
import { bodyText, storageHint } from "../../ui/body/bodyLogic";
import { BodyViewer } from "../body/BodyViewer";
import { CodeViewer } from "../../ui/code/CodeViewer";
import { useBodyLoader } from "../../ui/body/useBodyLoader";
import type { SessionRow } from "../../models/session";
import { setFullCapture, showSwitchFailure } from "./configSwitches";
import { parseCookieHeader, requestCookiesCopyText } from "./cookies";
import { headerEntries, headersCopyText, headerValue, sortHeaderEntries } from "../../ui/body/headers";
import { CenteredMessage, CopyBar, PanelFrame } from "./panelParts";
import { queryCopyText, queryParams } from "./query";
import { buildRawRequest } from "./raw";
import { errorPanelText } from "./sessionState";
import { EmptyState, CookieViewer, HeaderViewer } from "./viewers";

const TABS = ["Headers", "Body", "Query", "Cookies", "Raw"].map((value) => ({ value }));

export function RequestDetailPanel({ session, hit }: { session: SessionRow; hit: BreakpointHitEvent | null }) {
  const [tab, setTab] = useState("Headers");
  const request = session.request ?? null;
  const loader = useBodyLoader(
    session.id,
    "request",
    storageHint(request?.bodyPath),
    request?.bodySize,
    request?.body,
    tab === "Body" || tab === "Raw",
    request,
  );
  const captureOn = useProxyStore((state) => state.captureFullBodyEnabled);
  const [switching, setSwitching] = useState(false);

  const entries = useMemo(() => sortHeaderEntries(headerEntries(request?.headers), "request"), [request?.headers]);
  const query = useMemo(() => queryParams(request?.url ?? session.url), [request?.url, session.url]);
  const cookies = useMemo(() => parseCookieHeader(headerValue(request?.headers, "cookie")), [request?.headers]);
  // Built only while the Raw tab is open: it copies the whole body.
  const raw = useMemo(() => {
    if (!request || tab !== "Raw") return null;
    return buildRawRequest({
      method: request.method || session.method,
      url: request.url || session.url,
      httpVersion: typeof request.http_version === "string" ? request.http_version : null,
      headers: request.headers,
      body: loader.body ? bodyText(loader.body) : null,
    });
  }, [request, tab, session.method, session.url, loader.body]);

  const captureFull = async () => {
    setSwitching(true);
    try {
      await setFullCapture(true, { read: "读取配置失败", save: "开启 Capture full file 失败" });
      toast.success("Capture full file 已开启，可在设置中关闭");
    } catch (error) {
      showSwitchFailure(error, "开启 Capture full file 失败");
    } finally {
      setSwitching(false);
    }
  };

  if (session.isError) {
    return (
      <PanelFrame name="Request" tabs={TABS} tab={tab} onTab={setTab} showTabs={false} hit={hit}>
        <CenteredMessage
          text={errorPanelText(
            session.errmsg ?? (typeof session.error_msg === "string" ? session.error_msg : null),
            "request",
          )}
        />
      </PanelFrame>
    );
  }

  let content;
  let bar = null;
  switch (tab) {
    case "Body":
      content = (
        <Flex direction="column" className="tab-fill">
          {request?.bodyTruncated && (
            <Callout.Root size="1" color="amber" className="truncated-banner">
              <Callout.Text>
                请求体已截断，当前未完整捕获。{" "}
                <Button size="1" variant="soft" disabled={captureOn || switching} onClick={() => void captureFull()}>
                  Capture full file
                </Button>
              </Callout.Text>
            </Callout.Root>
          )}
          <BodyViewer key={session.id} session={session} side="request" loader={loader} />
        </Flex>
      );
      break;
    case "Query":
      content =
        query.ok && query.params.length > 0 ? (
          <HeaderViewer
            entries={query.params.map(([name, value], index) => ({ name, value, setCookie: false, index }))}
            empty="无查询参数"
            rawNames
          />
        ) : (
          <EmptyState text="无查询参数" />
        );
      bar = query.ok ? (
        <CopyBar text={() => queryCopyText(query.params)} success="查询参数已复制" empty="暂无查询参数" />
      ) : (
        <CopyBar text={() => null} success="查询参数已复制" empty="无法解析查询参数" />
      );
      break;
    case "Cookies":
      content = <CookieViewer cookies={cookies} />;
      bar = <CopyBar text={() => requestCookiesCopyText(cookies)} success="Cookies 已复制" empty="暂无 Cookies" />;
      break;
    case "Raw":
      content = raw === null ? <EmptyState text="暂无请求数据" /> : <CodeViewer code={raw} language="http" />;
      bar = <CopyBar text={() => (loader.loading ? null : raw)} success="原始内容已复制" empty="暂无原始内容" />;
      break;
    default:
      content = <HeaderViewer entries={entries} empty="无头部信息" />;
      bar = <CopyBar text={() => headersCopyText(entries)} success="头部信息已复制" empty="暂无头部信息" />;
  }
  return (
    <PanelFrame name="Request" tabs={TABS} tab={tab} onTab={setTab} showTabs hit={hit} bar={bar}>
      {content}
    </PanelFrame>
  );
}
