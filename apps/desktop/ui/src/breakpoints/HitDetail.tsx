// The selected hit: what was held, the editable line, headers and body, and
// the decision button.
import {
  Badge,
  Button,
  Callout,
  DropdownMenu,
  Flex,
  Select,
  Text,
  TextArea,
  TextField,
  Tooltip,
} from "@radix-ui/themes";
import { ChevronDownIcon, ExclamationTriangleIcon } from "@radix-ui/react-icons";
import { memo, startTransition, useEffect, useState } from "react";

import type { BreakpointHitEvent } from "../platform/bindings";
import { commands, run } from "../platform/commands";
import { HexViewerV2 } from "../ui/hex/HexViewerV2";
import { lineBreakLabel, restoreLineBreaks } from "../ui/lineBreaks";
import { sendDecision } from "./decide";
import {
  hitTitle,
  initialEdits,
  loadedBody,
  methodChoices,
  patchProblems,
  snapshotBody,
  stageOf,
  stageTitle,
} from "./model";
import type { BodyView, DecisionAction, Edits } from "./model";

// An emptied field goes out as no change at all; the field says so.
export const UNCHANGED_HINT = "留空表示不修改";

interface BodyState {
  view: BodyView;
  loading: boolean;
}

// The body of the held stage: the snapshot at once, the full body from the
// session when the snapshot is not all of it. A load that returns for a hit
// no longer shown is dropped with its component.
function useHitBody(hit: BreakpointHitEvent): BodyState {
  const stage = stageOf(hit);
  const [state, setState] = useState<BodyState>(() => {
    const view = snapshotBody(stage === "request" ? hit.request : hit.response);
    return { view, loading: Boolean(hit.session_id) && !view.complete };
  });
  const sessionId = hit.session_id ?? null;
  const needsLoad = state.loading;
  useEffect(() => {
    if (!needsLoad || !sessionId) return;
    let live = true;
    // Without the stored body the snapshot stays as it is.
    void run(commands.getSessionBody(sessionId, stage === "request" ? "Request" : "Response"), {
      fallback: "读取断点正文失败",
      log: false,
      report: "console",
    }).then((data) => {
      if (!live) return;
      if (data !== undefined)
        setState((current) => ({ view: loadedBody(current.view, Uint8Array.from(data)), loading: false }));
      else setState((current) => ({ ...current, loading: false }));
    });
    return () => {
      live = false;
    };
  }, [needsLoad, sessionId, stage]);
  return state;
}

function DecisionButton({
  busy,
  disabled,
  onDecide,
}: {
  busy: boolean;
  disabled: boolean;
  onDecide: (action: DecisionAction) => void;
}) {
  return (
    <Flex gap="0" className="bp-decision">
      <Tooltip content="应用当前修改并放行请求">
        <Button
          size="2"
          disabled={disabled || busy}
          onClick={() => onDecide("continue_with_patch")}
          className="bp-decision-main"
        >
          {busy ? "处理中..." : "提交修改"}
        </Button>
      </Tooltip>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger disabled={disabled || busy}>
          <Button size="2" aria-label="更多操作" className="bp-decision-more">
            <ChevronDownIcon />
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Content align="end">
          <DropdownMenu.Item onSelect={() => onDecide("continue")}>
            <Flex direction="column">
              <Text size="2">放行（不修改）</Text>
              <Text size="1" color="gray">
                直接放行，忽略所有修改
              </Text>
            </Flex>
          </DropdownMenu.Item>
          <DropdownMenu.Item color="red" onSelect={() => onDecide("abort")}>
            <Flex direction="column">
              <Text size="2">中止请求</Text>
              <Text size="1" color="gray">
                终止请求，不再执行后续操作
              </Text>
            </Flex>
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Root>
    </Flex>
  );
}

function BodyEditor({
  stage,
  body,
  edits,
  onChange,
}: {
  stage: "request" | "response";
  body: BodyState;
  edits: Edits;
  onChange: (text: string) => void;
}) {
  const label = stage === "request" ? "请求体 Body（Raw）" : "响应体 Body（Raw）";
  let content;
  if (body.view.kind === "binary") {
    const bytes = body.view.bytes;
    content = (
      <Flex direction="column" gap="2" className="bp-hex">
        <Text size="1" color="gray">
          当前为二进制内容，暂不支持编辑，仅支持查看。
        </Text>
        {bytes && bytes.length > 0 ? (
          <div className="bp-hex-view">
            <HexViewerV2 data={bytes} />
          </div>
        ) : (
          <Text size="2" color="gray">
            {body.loading ? "加载中..." : "未捕获到二进制 Body"}
          </Text>
        )}
      </Flex>
    );
  } else {
    content = (
      <TextArea
        aria-label={label}
        className="bp-code"
        value={edits.body}
        spellCheck={false}
        onChange={(event) => onChange(event.target.value)}
        placeholder={body.loading ? "加载中..." : UNCHANGED_HINT}
      />
    );
  }
  return (
    <section className="bp-section bp-body">
      <Flex align="baseline" gap="2" mb="1">
        <Text as="div" size="2" weight="bold">
          {label}
        </Text>
        {body.view.kind !== "binary" && (
          <Text size="1" color="gray" data-testid="body-line-breaks">
            换行符：{lineBreakLabel(edits.body)}
          </Text>
        )}
      </Flex>
      {content}
    </section>
  );
}

// Memoised: the clock reaches it only as the moment its time ran out.
export const HitDetail = memo(function HitDetail({ hit, expired }: { hit: BreakpointHitEvent; expired: boolean }) {
  const stage = stageOf(hit);
  const body = useHitBody(hit);
  const [edits, setEdits] = useState<Edits>(() => initialEdits(hit, body.view));
  const [bodyTouched, setBodyTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);

  // The full body replaces the snapshot's until the user typed in it.
  useEffect(() => {
    if (bodyTouched) return;
    setEdits((current) => ({
      ...current,
      body: body.view.kind === "binary" ? "" : body.view.text,
      bodyIsBinary: body.view.kind === "binary",
    }));
  }, [body.view, bodyTouched]);

  const redirect = stage === "request" ? hit.redirect_context : null;

  const decide = (action: DecisionAction) => {
    if (busy || expired) return;
    if (action === "continue_with_patch") {
      const found = patchProblems(stage, edits);
      setProblems(found);
      if (found.length > 0) return;
    }
    // The decision leaves first; the busy look is drawn after it, not before.
    const sent = sendDecision(hit, action, action === "continue_with_patch" ? edits : null);
    startTransition(() => setBusy(true));
    void sent.finally(() => setBusy(false));
  };
  const edit = (change: Partial<Edits>) => {
    setEdits((current) => ({ ...current, ...change }));
    if (problems.length > 0) setProblems([]);
  };

  return (
    <div className="bp-detail" data-hit-id={hit.hit_id}>
      <Flex justify="between" align="start" gap="3" className="bp-detail-head">
        <Flex direction="column" gap="1">
          <Flex align="center" gap="2">
            <Text size="4" weight="bold">
              {stageTitle(stage)}
            </Text>
            <Text size="2" color="gray">
              {stage === "request" ? "请求发送前暂停" : "响应回传前暂停"}
            </Text>
          </Flex>
          <Flex gap="2">
            <Badge color={stage === "request" ? "blue" : "green"}>
              {stage === "request" ? "请求阶段" : "响应阶段"}
            </Badge>
            {redirect && <Badge color="amber">重定向链路</Badge>}
          </Flex>
        </Flex>
        <DecisionButton busy={busy} disabled={expired} onDecide={decide} />
      </Flex>
      <dl className="bp-facts">
        <dt>URL</dt>
        <dd title={hitTitle(hit)}>{hitTitle(hit)}</dd>
        <dt>Rule</dt>
        <dd>{hit.rule_name || hit.rule_id}</dd>
        {stage === "request" ? (
          <>
            <dt>Method</dt>
            <dd>{hit.request?.method || "-"}</dd>
          </>
        ) : (
          <>
            <dt>Status</dt>
            <dd>{hit.response?.status_code || "-"}</dd>
          </>
        )}
        <dt>Timeout</dt>
        <dd>{hit.timeout_sec}s</dd>
      </dl>

      {expired && (
        <Callout.Root color="amber" size="1" role="alert">
          <Callout.Icon>
            <ExclamationTriangleIcon />
          </Callout.Icon>
          <Callout.Text>断点已超时，后端将按原样放行，修改不会发送。</Callout.Text>
        </Callout.Root>
      )}
      {problems.length > 0 && (
        <Callout.Root color="red" size="1" role="alert">
          <Callout.Icon>
            <ExclamationTriangleIcon />
          </Callout.Icon>
          <Callout.Text>{problems.join("；")}。未发送任何修改。</Callout.Text>
        </Callout.Root>
      )}

      {redirect && (
        <section className="bp-section bp-redirect">
          <Text as="div" size="2" weight="bold">
            由上一跳重定向触发的请求断点
          </Text>
          <Text as="div" size="2">
            由上一跳 {redirect.status_code} 响应的重定向触发，下一跳目标为:
          </Text>
          <Text as="div" size="2" className="bp-mono">
            {redirect.location}
          </Text>
          <Text as="div" size="1" color="gray">
            来源 URL: {redirect.source_url} · Hop {redirect.hop_index}
          </Text>
        </section>
      )}

      <section className="bp-section">
        <Text as="div" size="2" weight="bold" mb="1">
          {stage === "request" ? "请求行（可编辑）" : "响应行（可编辑）"}
        </Text>
        {stage === "request" ? (
          <Flex gap="2">
            <Select.Root value={edits.method} onValueChange={(method) => edit({ method })}>
              <Select.Trigger aria-label="Method" className="bp-method" />
              <Select.Content>
                {methodChoices(hit.request?.method ?? "").map((method) => (
                  <Select.Item key={method} value={method}>
                    {method}
                  </Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
            <TextField.Root
              className="bp-grow"
              aria-label="URL"
              placeholder={UNCHANGED_HINT}
              value={edits.url}
              onChange={(event) => edit({ url: event.target.value })}
            />
          </Flex>
        ) : (
          <Flex gap="2">
            <TextField.Root
              aria-label="Status Code"
              placeholder={`Status Code（${UNCHANGED_HINT}）`}
              className="bp-status"
              value={edits.statusCode}
              onChange={(event) => edit({ statusCode: event.target.value })}
            />
            <TextField.Root
              aria-label="Status Message"
              placeholder={`Status Message（${UNCHANGED_HINT}）`}
              className="bp-grow"
              value={edits.statusMessage}
              onChange={(event) => edit({ statusMessage: event.target.value })}
            />
          </Flex>
        )}
      </section>

      <section className="bp-section">
        <Text as="div" size="2" weight="bold" mb="1">
          {stage === "request" ? "请求头 Headers（可编辑）" : "响应头 Headers（可编辑）"}
        </Text>
        <TextArea
          aria-label={stage === "request" ? "请求头 Headers（可编辑）" : "响应头 Headers（可编辑）"}
          className="bp-code bp-headers"
          value={edits.headersText}
          placeholder={UNCHANGED_HINT}
          spellCheck={false}
          onChange={(event) => edit({ headersText: event.target.value })}
        />
      </section>

      <BodyEditor
        stage={stage}
        body={body}
        edits={edits}
        onChange={(text) => {
          setBodyTouched(true);
          // The box gives every line break as LF; the held body's own come back.
          setEdits((current) => ({ ...current, body: restoreLineBreaks(current.body, text) }));
          if (problems.length > 0) setProblems([]);
        }}
      />
    </div>
  );
});
