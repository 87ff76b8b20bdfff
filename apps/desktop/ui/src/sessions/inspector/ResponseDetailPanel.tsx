// The response side of the inspector.
import { Badge, Flex, Text } from "@radix-ui/themes";
import { useMemo, useState } from "react";
import { toast } from "sonner";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { useProxyStore } from "../../models/proxyStore";
import { ActionBar } from "../../ui/body/ActionBar";
import { bodyText, storageHint } from "../../ui/body/bodyLogic";
import { BodyViewer } from "../body/BodyViewer";
import { CodeViewer } from "../../ui/code/CodeViewer";
import { copyWithFeedback, NothingToCopy } from "../../ui/body/copy";
import { useBodyLoader } from "../../ui/body/useBodyLoader";
import type { SessionRow } from "../../models/session";
import { setFullCapture, showSwitchFailure } from "./configSwitches";
import { parseSetCookies, setCookiesCopyText } from "./cookies";
import { headerEntries, headersCopyText, sortHeaderEntries } from "../../ui/body/headers";
import { HttpsDecryptGuideCard } from "./HttpsDecryptGuideCard";
import { CenteredMessage, CopyBar, PanelFrame } from "./panelParts";
import { buildRawResponse } from "./raw";
import { errorPanelText } from "./sessionState";
import { EmptyState, HeaderViewer, HTTPTimingViewer, SetCookieViewer, TlsInfoViewerV3 } from "./viewers";

const NO_COOKIES: string[] = [];
const TAB_NAMES = ["Headers", "Body", "Set-Cookies", "Raw", "TLS", "Timing"];

export function ResponseDetailPanel({ session, hit }: { session: SessionRow; hit: BreakpointHitEvent | null }) {
  const [tab, setTab] = useState("Headers");
  const response = session.response ?? null;
  const streaming = Boolean(response?.isStreaming);
  const cancelled = Boolean(response?.responseCancelled);
  const loader = useBodyLoader(
    session.id,
    "response",
    storageHint(response?.bodyPath),
    response?.bodySize,
    response?.body,
    (tab === "Body" || tab === "Raw") && !streaming && !cancelled,
    response,
  );
  const captureOn = useProxyStore((state) => state.captureFullBodyEnabled);
  // Whether full capture was switched on from this panel.
  const [switchedOn, setSwitchedOn] = useState(false);
  const [switching, setSwitching] = useState(false);

  const setCookies = response?.setCookies ?? NO_COOKIES;
  const entries = useMemo(
    () => sortHeaderEntries(headerEntries(response?.headers, setCookies), "response"),
    [response?.headers, setCookies],
  );
  const cookies = useMemo(() => parseSetCookies(setCookies), [setCookies]);
  // Built only while the Raw tab is open: it copies the whole body.
  const raw = useMemo(() => {
    if (!response || tab !== "Raw") return null;
    return buildRawResponse({
      statusCode: response.statusCode ?? session.status,
      statusMessage: response.message ?? session.statusMessage,
      httpVersion: typeof response.http_version === "string" ? response.http_version : null,
      headers: response.headers,
      setCookies,
      body: loader.body ? bodyText(loader.body) : null,
    });
  }, [response, tab, session.status, session.statusMessage, setCookies, loader.body]);

  const fullCapture = async (enabled: boolean) => {
    setSwitching(true);
    try {
      await setFullCapture(
        enabled,
        enabled
          ? { read: "读取配置失败", save: "开启完整捕获失败" }
          : { read: "读取配置失败", save: "关闭完整捕获失败" },
      );
      setSwitchedOn(enabled);
      if (enabled) {
        toast.success("完整捕获已开启，可在 设置 -> 高级 中关闭", {
          duration: 3000,
          action: { label: "Undo", onClick: () => void fullCapture(false) },
        });
      } else {
        toast.success("完整捕获已关闭，可在 设置 -> 高级 中开启");
      }
    } catch (error) {
      showSwitchFailure(error, enabled ? "开启完整捕获失败" : "关闭完整捕获失败");
    } finally {
      setSwitching(false);
    }
  };

  const tabs = TAB_NAMES.map((value) => ({ value, streaming: value === "Body" && streaming }));

  if (session.isError) {
    return (
      <PanelFrame name="Response" tabs={tabs} tab={tab} onTab={setTab} showTabs={false} hit={hit}>
        <CenteredMessage
          text={errorPanelText(
            session.errmsg ?? (typeof session.error_msg === "string" ? session.error_msg : null),
            "response",
          )}
        />
      </PanelFrame>
    );
  }
  if (response?.ssl?.encrypted) {
    return (
      <PanelFrame name="Response" tabs={tabs} tab={tab} onTab={setTab} showTabs hit={hit}>
        <HttpsDecryptGuideCard session={session} />
      </PanelFrame>
    );
  }

  const refuseBodyCopy = () => {
    const message = streaming ? "响应流式传输中，稍后可查看" : cancelled ? "请求已取消，响应体不完整" : "暂无响应正文";
    return (
      <ActionBar
        onCopy={() =>
          void copyWithFeedback(() => {
            throw new NothingToCopy(message);
          }, "")
        }
      />
    );
  };

  let content;
  let bar = null;
  switch (tab) {
    case "Body":
      if (streaming) {
        content = <CenteredMessage text="响应流式传输中，稍后可查看" />;
        bar = refuseBodyCopy();
      } else if (cancelled) {
        content = <CenteredMessage text="请求已取消，响应体不完整" />;
        bar = refuseBodyCopy();
      } else if (response?.bodyTruncated && switchedOn) {
        content = <CenteredMessage text="完整捕获已开启，请尝试重新发起请求即可看到完整内容。" />;
        bar = refuseBodyCopy();
      } else if (response?.bodyTruncated && !captureOn) {
        content = (
          <Flex className="inspector-empty" direction="column" align="center" justify="center" gap="2" p="4">
            <Text size="2" color="gray">
              响应体超过设置阈值，已截断，当前未进行完整捕获。
            </Text>
            <Badge asChild size="2" color="blue">
              <button
                type="button"
                className="badge-button"
                disabled={switching}
                onClick={() => void fullCapture(true)}
              >
                开启完整捕获
              </button>
            </Badge>
          </Flex>
        );
      } else {
        content = <BodyViewer key={session.id} session={session} side="response" loader={loader} />;
      }
      break;
    case "Set-Cookies":
      content = <SetCookieViewer cookies={cookies} />;
      bar = <CopyBar text={() => setCookiesCopyText(cookies)} success="Set-Cookies 已复制" empty="暂无 Set-Cookies" />;
      break;
    case "Raw":
      content = raw === null ? <EmptyState text="暂无响应数据" /> : <CodeViewer code={raw} language="http" />;
      bar = <CopyBar text={() => (loader.loading ? null : raw)} success="原始内容已复制" empty="暂无原始内容" />;
      break;
    case "TLS":
      content = <TlsInfoViewerV3 tls={session.tls ?? session.tls_info} />;
      break;
    case "Timing":
      content = <HTTPTimingViewer timing={session.timing} method={session.method} />;
      break;
    default:
      content = <HeaderViewer entries={entries} empty="无头部信息" />;
      bar = <CopyBar text={() => headersCopyText(entries)} success="头部信息已复制" empty="暂无头部信息" />;
  }
  return (
    <PanelFrame name="Response" tabs={tabs} tab={tab} onTab={setTab} showTabs hit={hit} bar={bar}>
      {content}
    </PanelFrame>
  );
}
