// The request composer: method, URL and its query rows, headers, body and the
// proxy on one side; the answer of the latest send on the other.
import { Badge, Button, Flex, RadioGroup, Select, Switch, Tabs, Text, TextArea, TextField } from "@radix-ui/themes";
import { useEffect, useMemo, useRef, useState } from "react";
import type { ClipboardEvent } from "react";
import { toast } from "sonner";

import type { SendRequestResponse } from "../platform/bindings";
import { commands, errorText } from "../platform/commands";
import { copyText } from "../ui/clipboard";
import { HttpBodyViewer } from "../ui/body/HttpBodyViewer";
import { inferViewTypeFromContentType } from "../ui/body/bodyLogic";
import { NO_FILTER } from "../ui/body/jsonLogic";
import {
  BODY_TYPES,
  base64Bytes,
  bodyToCopy,
  buildSendParams,
  composerFromRequest,
  createCurlCommand,
  defaultProxyUrl,
  headerNameSuggestions,
  headerOf,
  headerValueSuggestions,
  initialComposer,
  jsonToCopy,
  METHODS,
  rowsFromUrl,
  sizeKb,
  statusOk,
  urlWithRows,
} from "./composerModel";
import type { BodyType, ComposerRequest, ComposerState, KeyValueRow } from "./composerModel";
import { importText } from "./importRequest";
import { KeyValueTable } from "./KeyValueTable";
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

type Notify = (kind: "success" | "error" | "info" | "warning", text: string) => void;

function notifier(toasterId: string | undefined): Notify {
  return (kind, text) => {
    const options = toasterId ? { toasterId } : undefined;
    toast[kind](text, options);
  };
}

type Outcome = { kind: "response"; response: SendRequestResponse } | { kind: "error"; text: string } | null;

function proxyLoaded(apply: (url: string) => void): void {
  commands.getConfig().then(
    (result) => {
      if (result.status === "ok") apply(defaultProxyUrl(result.data.host, result.data.port));
    },
    (error: unknown) => console.error("获取代理配置失败:", error),
  );
}

export function SendRequestContent({ initial, layout, toasterId, stateRef }: SendRequestContentProps) {
  const notify = useMemo(() => notifier(toasterId), [toasterId]);
  const [state, setState] = useState<ComposerState>(() => composerFromRequest(initial, initialComposer()));
  const [tab, setTab] = useState("params");
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [sending, setSending] = useState(false);
  const sequence = useRef(0);
  const proxyTouched = useRef(false);
  const binaryInput = useRef<HTMLInputElement>(null);
  const formFileInput = useRef<HTMLInputElement>(null);
  const formFileRow = useRef<string | null>(null);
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

  const patch = (change: Partial<ComposerState>) => setState((current) => ({ ...current, ...change }));
  const setUrl = (url: string) => patch({ url, queryRows: rowsFromUrl(url) });
  const setQueryRows = (queryRows: KeyValueRow[]) =>
    setState((current) => ({ ...current, queryRows, url: urlWithRows(current.url, queryRows) }));

  const send = async () => {
    const built = buildSendParams(state);
    if (!built.ok) {
      notify("error", built.error);
      return;
    }
    sequence.current += 1;
    const mine = sequence.current;
    setSending(true);
    try {
      const result = await commands.sendRequest(built.params);
      if (mine !== sequence.current) return;
      if (result.status === "ok") setOutcome({ kind: "response", response: result.data });
      else {
        const text = errorText(result.error, "Request failed");
        setOutcome({ kind: "error", text });
        notify("error", text);
      }
    } catch (error) {
      if (mine !== sequence.current) return;
      const text = error instanceof Error && error.message ? error.message : "Request failed";
      setOutcome({ kind: "error", text });
      notify("error", text);
    } finally {
      if (mine === sequence.current) setSending(false);
    }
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

  const enabledHeaders = state.headerRows.filter((row) => row.enabled && row.key !== "").length;
  const bodyLabel = BODY_TYPES.find((type) => type.value === state.bodyType)?.label ?? "";

  const requestSide = (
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
      <Tabs.Root value={tab} onValueChange={setTab} className="composer-tabs">
        <Tabs.List size="1">
          <Tabs.Trigger value="params">Params</Tabs.Trigger>
          <Tabs.Trigger value="authorization">Authorization</Tabs.Trigger>
          <Tabs.Trigger value="headers">Headers{enabledHeaders > 0 ? ` (${enabledHeaders})` : ""}</Tabs.Trigger>
          <Tabs.Trigger value="body">Body{state.bodyType !== "none" ? ` (${bodyLabel})` : ""}</Tabs.Trigger>
        </Tabs.List>
        <div className="composer-tab-body">
          <Tabs.Content value="params">
            <KeyValueTable label="Query" rows={state.queryRows} onChange={setQueryRows} />
          </Tabs.Content>
          <Tabs.Content value="authorization">
            <Text size="2" color="gray">
              Authorization configuration (e.g., Bearer Token, API Key) - Add via Headers
            </Text>
          </Tabs.Content>
          <Tabs.Content value="headers">
            <KeyValueTable
              label="Headers"
              keyPlaceholder="Header name..."
              rows={state.headerRows}
              onChange={(headerRows) => patch({ headerRows })}
              nameSuggestions={headerNameSuggestions}
              valueSuggestions={headerValueSuggestions}
            />
          </Tabs.Content>
          <Tabs.Content value="body">
            <RadioGroup.Root
              size="1"
              value={state.bodyType}
              onValueChange={(bodyType) => patch({ bodyType: bodyType as BodyType })}
              className="composer-body-types"
            >
              <Flex gap="3" wrap="wrap">
                {BODY_TYPES.map((type) => (
                  <Text as="label" size="2" key={type.value}>
                    <Flex gap="1" align="center">
                      <RadioGroup.Item value={type.value} /> {type.label}
                    </Flex>
                  </Text>
                ))}
              </Flex>
            </RadioGroup.Root>
            {(state.bodyType === "json" || state.bodyType === "raw") && (
              <TextArea
                className="composer-body-text"
                aria-label="Body"
                placeholder={state.bodyType === "json" ? '{"key": "value"}' : ""}
                value={state.bodyText}
                onChange={(event) => patch({ bodyText: event.target.value })}
              />
            )}
            {(state.bodyType === "form-data" || state.bodyType === "x-www-form-urlencoded") && (
              <KeyValueTable
                label="Form"
                withTypes={state.bodyType === "form-data"}
                rows={state.formRows}
                onChange={(formRows) => patch({ formRows })}
                onPickFile={(row) => {
                  formFileRow.current = row.id;
                  formFileInput.current?.click();
                }}
              />
            )}
            {state.bodyType === "binary" && (
              <Flex direction="column" gap="2" mt="2">
                {state.binaryFile ? (
                  <Flex gap="2" align="center" data-testid="binary-file">
                    <Text size="2" weight="medium">
                      已选择文件
                    </Text>
                    <Text size="2">{state.binaryFile.name}</Text>
                    <Text size="1" color="gray">
                      {sizeKb(state.binaryFile.size)}
                    </Text>
                    <Text size="1" color="gray">
                      {state.binaryFile.type || "未知类型"}
                    </Text>
                    <Button
                      size="1"
                      variant="ghost"
                      onClick={() => {
                        patch({ binaryFile: null });
                        notify("info", "文件已清除");
                      }}
                    >
                      清除
                    </Button>
                  </Flex>
                ) : (
                  <Button size="1" variant="soft" onClick={() => binaryInput.current?.click()}>
                    选择文件
                  </Button>
                )}
              </Flex>
            )}
            {state.bodyType === "none" && (
              <Text size="2" color="gray">
                This request does not have a body
              </Text>
            )}
          </Tabs.Content>
        </div>
      </Tabs.Root>
      <input
        ref={binaryInput}
        type="file"
        hidden
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = "";
          if (!file) return;
          patch({ binaryFile: { name: file.name, size: file.size, type: file.type } });
          notify("success", `文件已选择: ${file.name}`);
        }}
      />
      <input
        ref={formFileInput}
        type="file"
        hidden
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = "";
          const id = formFileRow.current;
          if (!file || !id) return;
          setState((current) => ({
            ...current,
            formRows: current.formRows.map((row) => (row.id === id ? { ...row, fileName: file.name } : row)),
          }));
        }}
      />
    </Flex>
  );

  return (
    <div className={`composer composer-${layout}`} data-testid="send-request-content">
      {requestSide}
      <ResponsePane outcome={outcome} sending={sending} notify={notify} />
    </div>
  );
}

function ResponsePane({ outcome, sending, notify }: { outcome: Outcome; sending: boolean; notify: Notify }) {
  const [tab, setTab] = useState("body");
  const response = outcome?.kind === "response" ? outcome.response : null;
  const body = useMemo(() => {
    if (!response) return null;
    if (response.is_binary && response.body_base64) {
      try {
        return base64Bytes(response.body_base64);
      } catch {
        return response.body;
      }
    }
    return response.body;
  }, [response]);
  const contentType = response ? headerOf(response.headers, "content-type") : null;

  const copy = async (text: string | null, empty: string, success: string) => {
    if (text === null) {
      notify("error", empty);
      return;
    }
    try {
      await copyText(text);
      notify("success", success);
    } catch {
      notify("error", "复制失败");
    }
  };

  return (
    <Flex direction="column" gap="2" className="composer-response" data-testid="composer-response">
      <Flex gap="3" align="center" className="composer-status">
        {response && (
          <>
            <Text
              size="2"
              weight="bold"
              color={statusOk(response.status) ? "green" : "red"}
              data-testid="response-status"
            >
              {`${response.status} ${response.status_text}`}
            </Text>
            <Text size="1" color="gray">{`${response.time}ms`}</Text>
            <Text size="1" color="gray">
              {sizeKb(response.size)}
            </Text>
          </>
        )}
        {outcome?.kind === "error" && (
          <Text size="2" color="red" data-testid="response-error">
            {outcome.text}
          </Text>
        )}
        {sending && (
          <Text size="1" color="gray">
            Sending...
          </Text>
        )}
        <Flex gap="2" ml="auto">
          <Button
            size="1"
            variant="ghost"
            onClick={() => void copy(bodyToCopy(response), "暂无响应正文", "响应正文已复制")}
          >
            复制正文
          </Button>
          <Button
            size="1"
            variant="ghost"
            onClick={() => {
              if (!response) notify("error", "暂无响应正文");
              else void copy(jsonToCopy(response), "内容不是有效 JSON", "JSON 已复制");
            }}
          >
            复制 JSON
          </Button>
        </Flex>
      </Flex>
      <Tabs.Root value={tab} onValueChange={setTab} className="composer-tabs">
        <Tabs.List size="1">
          <Tabs.Trigger value="body">Body</Tabs.Trigger>
          <Tabs.Trigger value="headers">
            Headers{response ? ` (${Object.keys(response.headers).length})` : ""}
          </Tabs.Trigger>
        </Tabs.List>
        <div className="composer-tab-body">
          <Tabs.Content value="body" className="composer-response-body">
            {response ? (
              <HttpBodyViewer
                sessionId=""
                direction="response"
                viewType={response.is_binary ? "hex" : inferViewTypeFromContentType(contentType)}
                body={body}
                // The answer arrives decoded: only its type is passed on.
                headers={contentType ? { "content-type": contentType } : null}
                filter={NO_FILTER}
              />
            ) : (
              <Text size="2" color="gray">
                发送请求后在此查看响应
              </Text>
            )}
          </Tabs.Content>
          <Tabs.Content value="headers">
            {response ? (
              <pre className="composer-headers" data-testid="response-headers">
                {Object.entries(response.headers)
                  .map(([name, value]) => `${name}: ${value}`)
                  .join("\n")}
              </pre>
            ) : (
              <Text size="2" color="gray">
                发送请求后在此查看响应头
              </Text>
            )}
          </Tabs.Content>
        </div>
      </Tabs.Root>
    </Flex>
  );
}
