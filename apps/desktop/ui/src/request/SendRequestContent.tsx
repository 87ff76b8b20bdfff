// The request composer: method, URL and its query rows, headers, body and the
// proxy on one side; the answer of the latest send on the other.
import { Badge, Button, Flex, Select, Switch, Text, TextField } from "@radix-ui/themes";
import { useEffect, useMemo, useRef, useState } from "react";
import type { ClipboardEvent } from "react";

import { commands, run } from "../platform/commands";
import { copyText } from "../ui/clipboard";
import {
  buildSendParams,
  composerFromRequest,
  createCurlCommand,
  defaultProxyUrl,
  initialComposer,
  METHODS,
  outgoingUrl,
  rowsFromUrl,
} from "./composerModel";
import type { ComposerRequest, ComposerState } from "./composerModel";
import { notifier } from "./composerNotify";
import { importText } from "./importRequest";
import { RequestParts } from "./RequestParts";
import { ResponsePane } from "./ResponsePane";
import type { Outcome } from "./ResponsePane";
import "./request.css";

export type ComposerLayout = "horizontal" | "vertical";

export interface SendRequestContentProps {
  // The request to open with; a new value (a new revision) replaces the state.
  initial?: ComposerRequest | null;
  layout: ComposerLayout;
  toasterId?: string;
  // Lets the host read the request as it stands ("独立窗口").
  stateRef?: { current: ComposerState | null };
}

function proxyLoaded(apply: (url: string) => void): void {
  void run(commands.getConfig(), { fallback: "获取代理配置失败:", report: "console" }).then((config) => {
    if (config !== undefined) apply(defaultProxyUrl(config.host, config.port));
  });
}

export function SendRequestContent({ initial, layout, toasterId, stateRef }: SendRequestContentProps) {
  const notify = useMemo(() => notifier(toasterId), [toasterId]);
  const [state, setState] = useState<ComposerState>(() => composerFromRequest(initial, initialComposer()));
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [sending, setSending] = useState(false);
  const sequence = useRef(0);
  const proxyTouched = useRef(false);
  if (stateRef) stateRef.current = state;

  useEffect(() => {
    proxyLoaded((proxyUrl) => {
      if (!proxyTouched.current) setState((current) => ({ ...current, proxyUrl }));
    });
  }, []);

  useEffect(() => {
    if (initial)
      setState((current) =>
        composerFromRequest(initial, { ...initialComposer(current.proxyUrl), useProxy: current.useProxy }),
      );
  }, [initial]);

  const outgoing = useMemo(() => outgoingUrl(state), [state]);

  const patch = (change: Partial<ComposerState>) => setState((current) => ({ ...current, ...change }));
  const setUrl = (url: string) => patch({ url, queryRows: rowsFromUrl(url) });

  const send = async () => {
    const built = buildSendParams(state);
    if (!built.ok) {
      notify("error", built.error);
      return;
    }
    sequence.current += 1;
    const mine = sequence.current;
    setSending(true);
    // An answer that comes after a cancel or a newer send is not shown.
    const response = await run(commands.sendRequest(built.params), {
      fallback: "Request failed",
      log: false,
      thrownMessage: true,
      report: (text) => {
        if (mine !== sequence.current) return;
        setOutcome({ kind: "error", text });
        notify("error", text);
      },
    });
    if (mine !== sequence.current) return;
    if (response !== undefined) setOutcome({ kind: "response", response });
    setSending(false);
  };

  const cancel = () => {
    // The running call goes on in the backend; its answer is not shown.
    sequence.current += 1;
    setSending(false);
    notify("info", "请求已取消");
  };

  const copyCurl = async () => {
    const made = createCurlCommand(state);
    if (!made.ok) {
      notify("error", made.error);
      return;
    }
    try {
      await copyText(made.command);
      notify("success", "cURL 命令已复制");
    } catch (error) {
      notify(
        "error",
        error instanceof Error && error.message ? "Clipboard is not available in this environment" : "复制 cURL 失败",
      );
    }
  };

  // A cURL command pasted into the URL field fills the whole request.
  const pasteUrl = (event: ClipboardEvent<HTMLInputElement>) => {
    const text = event.clipboardData.getData("text");
    if (!/^\s*curl\s/i.test(text)) return;
    event.preventDefault();
    void importText(text).then((outcome) => {
      if (!outcome.ok) {
        notify("error", outcome.error);
        return;
      }
      setState((current) =>
        composerFromRequest(outcome.requests[0], { ...initialComposer(current.proxyUrl), useProxy: current.useProxy }),
      );
      notify("success", outcome.message);
      for (const warning of outcome.warnings) notify("warning", warning);
    });
  };

  return (
    <div className={`composer composer-${layout}`} data-testid="send-request-content">
      <Flex direction="column" gap="2" className="composer-request" data-testid="composer-request">
        <Flex gap="2" align="center">
          <Select.Root value={state.method} onValueChange={(method) => patch({ method })}>
            <Select.Trigger aria-label="Method" className="composer-method" />
            <Select.Content>
              {/* An imported request may carry a method of its own. */}
              {(METHODS.includes(state.method as (typeof METHODS)[number]) ? METHODS : [...METHODS, state.method]).map(
                (method) => (
                  <Select.Item key={method} value={method}>
                    {method}
                  </Select.Item>
                ),
              )}
            </Select.Content>
          </Select.Root>
          <TextField.Root
            className="composer-url"
            aria-label="URL"
            placeholder="Enter URL or paste cURL"
            value={state.url}
            onChange={(event) => setUrl(event.target.value)}
            onPaste={pasteUrl}
            onKeyDown={(event) => {
              if (event.key === "Enter") void send();
            }}
          />
          {sending ? (
            <Button color="gray" onClick={cancel}>
              Cancel
            </Button>
          ) : (
            <Button onClick={() => void send()}>Send</Button>
          )}
          <Button variant="soft" color="gray" onClick={() => void copyCurl()}>
            Copy as cURL
          </Button>
        </Flex>
        {outgoing !== null && outgoing !== state.url.trim() && (
          // The request line will not carry the text as it stands (a
          // fragment, a blank, a character beyond ASCII): it says what it will.
          <Text size="1" color="amber" className="composer-outgoing" data-testid="outgoing-url">
            将发送：{outgoing}
          </Text>
        )}
        <Flex gap="2" align="center" wrap="wrap">
          <Text as="label" size="2">
            <Flex gap="2" align="center">
              <Switch
                checked={state.useProxy}
                onCheckedChange={(useProxy) => patch({ useProxy })}
                aria-label="使用Vantrel代理请求"
              />
              使用Vantrel代理请求
              <Badge color={state.useProxy ? "green" : "gray"}>{state.useProxy ? "已启用" : "已禁用"}</Badge>
            </Flex>
          </Text>
          {state.useProxy && (
            <TextField.Root
              size="1"
              className="composer-proxy"
              aria-label="代理地址"
              placeholder="http://user:password@127.0.0.1:8800"
              value={state.proxyUrl}
              onChange={(event) => {
                proxyTouched.current = true;
                patch({ proxyUrl: event.target.value });
              }}
            />
          )}
        </Flex>
        <RequestParts state={state} setState={setState} notify={notify} />
      </Flex>
      <ResponsePane outcome={outcome} sending={sending} notify={notify} />
    </div>
  );
}
