// The composer's answer side: the status line of the latest send, or its
// error, the copy buttons, and the answer's body and headers in tabs.
import { Button, Flex, Tabs, Text } from "@radix-ui/themes";
import { useMemo, useState } from "react";

import type { SendRequestResponse } from "../platform/bindings";
import { copyText } from "../ui/clipboard";
import { HttpBodyViewer } from "../ui/body/HttpBodyViewer";
import { inferViewTypeFromContentType } from "../ui/body/bodyLogic";
import { NO_FILTER } from "../ui/body/jsonLogic";
import { base64Bytes, bodyToCopy, headerLines, headerOf, jsonToCopy, sizeKb, statusOk } from "./composerModel";
import type { Notify } from "./composerNotify";

export type Outcome = { kind: "response"; response: SendRequestResponse } | { kind: "error"; text: string } | null;

export function ResponsePane({ outcome, sending, notify }: { outcome: Outcome; sending: boolean; notify: Notify }) {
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
  const lines = useMemo(() => (response ? headerLines(response.headers) : []), [response]);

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
          <Tabs.Trigger value="headers">Headers{response ? ` (${lines.length})` : ""}</Tabs.Trigger>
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
                {lines.join("\n")}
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
